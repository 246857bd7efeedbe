/*
 * Assembles the Python module by running the registration steps in a fixed order: imported names
 * first, then NodeManager, which the local and Kubernetes steps read back from the module as their
 * base class, and the cloud manager last.
 */
#include "hostforge.hpp"

TC_MODULE(hostforge, m) {
    m.doc() = "The node manager core of tarvenacore: node managers of Kubernetes, local container "
              "and AWS regions with their node lists, and the cloud manager cloud_manager_glbl.";
    hostforge::register_imports(m);        // api_def, skysettings, skyatlas, podsmith, basesettings, ...
    hostforge::register_node_manager(m);   // NodeManager, CloudKeyPairManager
    hostforge::register_aws_lock(m);       // aws_node_manager_client_lock
    hostforge::register_aws(m);            // AWSNodeManager
    hostforge::register_local(m);          // LocalContainerNodeManager
    hostforge::register_k8s(m);            // K8sNodeManager
    hostforge::register_cloud_manager(m);  // CloudManager, cloud_manager_glbl
}
