// SysCmd: key names and numbers of the worker's system channel.
#include "socketwire.hpp"

namespace socketwire {

void register_syscmd(py::module_& m) {
    tc::ClassBuilder c(m, "SysCmd");
    c.doc("Key names and numbers shared with the worker's system process.");
    // Stores each key under its own name, so text({"ACK"}) gives SysCmd.ACK == "ACK". It holds the
    // builder by reference and is used only before build().
    auto text = [&c](std::initializer_list<const char*> keys) {
        for (const char* k : keys) c.attr(k, py::str(k));
    };
    c.attr("SYS_PROCESS_COUNT", py::int_(1));
    text({"PING_SYS", "ACK", "ERROR_MSG", "REQ_HANDLER_UUID", "CREATE_PROCESS", "NEW_PROCESS_ID",
          "NEW_PROCESS_OS_PID", "KILL_PROCESS", "PROCESS_ID_TO_KILL", "KILL_YOURSELF", "GET_SYSTEM_STAT",
          "TOTAL_MEMORY", "FREE_MEMORY", "PROCESS_MEMORY_LIST", "MAX_PROCESS_COUNT", "DISK_TOTAL", "DISK_FREE",
          "CPU_CORES", "CREATE_EXT_SVC"});
    // Set directly because name and value differ: the attribute CREATE_EXT_SVC_NAME holds
    // "EXT_SVC_NAME", and passing it through text would change the key that users of the constant
    // send or look up.
    c.attr("CREATE_EXT_SVC_NAME", py::str("EXT_SVC_NAME"));
    text({"EXT_SVC_PORT", "CREATE_EXT_SVC_DARK_MODE", "CREATE_EXT_SVC_AUTO_START_AFTER_FAILURE",
          "CREATE_EXT_SVC_SINGLETON_PER_NODE", "CREATE_EXT_SVC_OPTIONS", "RESTART_NODE_SVC", "CREATE_PLOT_SVC",
          "PLOT_TOKEN"});
    c.attr("MAX_SYS_DICT_SIZE", py::int_(10000));
    c.attr("INTERNAL_PORT_RANGE_BEGIN", py::int_(50000));
    text({"BC_MSG", "BC_MSG_VAL"});
    c.build();
}

}  // namespace socketwire
