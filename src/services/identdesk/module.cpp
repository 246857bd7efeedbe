#include "identdesk.hpp"

TC_MODULE(identdesk, m) {
    m.doc() = "Users of the platform in an AWS account: IAM users and access keys, the platform's groups "
              "and their managed policies, per-user EC2 roles and instance profiles, the caller's identity "
              "and the organisation configuration's location.";
    // Loaded in this order (a missing one fails the load); the AWS SDK is
    // loaded only inside the AWS operations.
    tc::module("logging");
    tc::import_names(m, {{"tarvenacore.skyatlas", "CloudRegion"},
                         {"tarvenacore.skyatlas", "CloudAuth"},
                         {"tarvenacore.skyatlas", "AWSCloudAuth"},
                         {"tarvenacore.basesettings", "basesettings_glbl"},
                         {"tarvenacore.basekinds", "OPResult"},
                         {"tarvenacore.basekinds", "OPResultErrorCode"},
                         {"tarvenacore.util", "ObjectMetaTextUtil"},
                         {"tarvenacore.util", "CoreTextUtil"}});
    identdesk::register_records(m);       // CloudUser, IAMManager
    identdesk::register_aws_manager(m);   // AWSIAMManager
    identdesk::register_user_manager(m);  // UserManager
}
