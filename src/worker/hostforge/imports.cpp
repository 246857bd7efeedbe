// The names the module binds when it loads, one deliverable after the other.
// The AWS SDK is not among them: the AWS node manager loads it when it runs.
#include "hostforge.hpp"

namespace hostforge {

// Puts each pair's name, taken from the Python module beside it, onto this module. The entries are
// the other half of name(): a call such as name("OPResult") in success_result() finds what this
// table bound, so a C++ body that needs a further Python name needs a further pair here. Such a
// lookup is a string resolved when the method runs, so the compiler can't notice an entry that is
// missing or misspelled.
void register_imports(py::module_& m) {
    // The classes this module defines itself are not listed: NodeManager comes from
    // register_node_manager, yet k8s_init and local_init reach it through name() in the same way.
    // The table is therefore about where a name comes from, not about which names name() can
    // resolve. Both kinds share one namespace, so a new entry must not reuse the name of a class
    // registered later.
    tc::import_names(m, {
                            {"tarvenacore.api_def", "PingRequest"},
                            {"tarvenacore.skysettings", "CloudConfManager"},
                            {"tarvenacore.skyatlas", "CloudInstanceTypeDef"},
                            {"tarvenacore.skyatlas", "CloudRegion"},
                            {"tarvenacore.skyatlas", "CloudInstanceConfig"},
                            {"tarvenacore.skyatlas", "CloudInstances"},
                            {"tarvenacore.skyatlas", "CloudAuth"},
                            {"tarvenacore.skyatlas", "AWSCloudAuth"},
                            {"tarvenacore.skyatlas", "CloudNode"},
                            {"tarvenacore.skyatlas", "AWSCloudNode"},
                            {"tarvenacore.skyatlas", "NodeState"},
                            {"tarvenacore.skyatlas", "SecurityGroupRule"},
                            {"tarvenacore.skyatlas", "SecurityGroupRules"},
                            {"tarvenacore.skyatlas", "InstanceTemplate"},
                            {"tarvenacore.skyatlas", "MpSubscription"},
                            {"tarvenacore.skyatlas", "CpuPaygMpSubscription"},
                            {"tarvenacore.skyatlas", "InstanceTemplatePayType"},
                            {"tarvenacore.skyatlas", "GpuPaygMpSubscription"},
                            {"tarvenacore.skyatlas", "CpuByolMpSubscription"},
                            {"tarvenacore.skyatlas", "GpuByolMpSubscription"},
                            {"tarvenacore.skyatlas", "CloudRegions"},
                            {"tarvenacore.skyatlas", "K8sRegion"},
                            {"tarvenacore.skyatlas", "AdditionalParams"},
                            {"tarvenacore.podsmith", "ContainerHelper"},
                            {"tarvenacore.basesettings", "basesettings_glbl"},
                            {"tarvenacore.journaldesk", "get_logger"},
                            {"tarvenacore.journaldesk", "Log"},
                            {"tarvenacore.basekinds", "OPResult"},
                            {"tarvenacore.basekinds", "OPResultErrorCode"},
                            {"tarvenacore.basekinds", "CoreDef"},
                            {"tarvenacore.helmline", "K8sConsoleClient"},
                            {"tarvenacore.util", "ObjectMetaTextUtil"},
                            {"tarvenacore.socketline", "WebSocketClient"},
                        });
}

}  // namespace hostforge
