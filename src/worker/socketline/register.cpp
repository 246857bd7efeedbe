// The class WebSocketClient, put together from its groups of operations.
#include "socketline.hpp"

namespace socketline {

void register_client(py::module_& m) {
    tc::ClassBuilder b(m, "WebSocketClient");
    b.doc("The client of one process on one worker node: connection set-up, framing and compression, "
          "replies as results, reply objects, text or data frames, multi-part sends and receives, file "
          "uploads and downloads, and the worker's system statistics.");
    b.attr("logger", tc::logger("WEB_SOCKET"));
    add_state_ops(b);
    add_connect_ops(b);
    add_exchange_ops(b);
    add_request_ops(b);
    add_frame_ops(b);
    add_send_ops(b);
    add_receive_ops(b);
    add_stat_ops(b);
    b.build();

    // The operations stand in the class in the order the class declares them
    // (its groups above are registered by topic).
    py::object cls = m.attr("WebSocketClient");
    for (const char* name :
         {"__init__", "reset_multi_part_state", "_get_certifi_cert_loc", "connect", "disconnect",
          "_create_response_obj", "_send_message", "_api_primitive", "api_get_response", "api_get_op_result",
          "api_get_str", "api_get_df", "api_start_multipart_app_to_node", "api_start_multipart_node_to_app",
          "api_send_multipart_app_to_node", "api_stop_multipart_app_to_node", "_verbose_log_op_result",
          "_generate_path_for_node", "_generate_path_for_local", "api_upload_files", "_send_file_in_chunks",
          "_api_download_files_request_handler", "api_download_files", "refresh_system_stat"}) {
        py::object op = cls.attr("__dict__")[name];
        py::delattr(cls, name);
        py::setattr(cls, name, op);
    }
}

}  // namespace socketline
