// The class AWSIAMManager, put together from its groups of operations.
#include "identdesk.hpp"

namespace identdesk {

// Puts the class together from free functions that take self first; their bodies sit in the
// clients, identity, groups, users and profiles sources. The operations call one another through
// self by the Python names given here, so changing a name string breaks those calls at run time,
// not at compile time.
void register_aws_manager(py::module_& m) {
    // Parameter descriptions shared by several methods below. The text in each is the Python
    // argument name, so a change to one alters the signature of every method that lists it.
    const tc::Param group_name{"group_name", tc::Str};
    const tc::Param policy_arn{"policy_arn", tc::Str};
    const tc::Param user_name{"user_name", tc::Str};
    const tc::Param name{"name", tc::Str};
    // The C++ name is shorter than the Python one: callers pass this argument as policy_arn_list.
    const tc::Param policy_list{"policy_arn_list", tc::List};
    // The base class is read from the module being filled, so IAMManager has to be on it already;
    // the module setup calls register_records before this function for that reason.
    tc::ClassBuilder c(m, "AWSIAMManager", py::make_tuple(m.attr("IAMManager")), tc::abc_meta());
    c.doc("The IAM operations on AWS, through an IAM client and an STS client made from AWS credentials in the "
          "region, with the proxy and TLS settings of the core settings. Only who_am_i turns AWS failures into "
          "results; group and policy lookups log a warning and fall back; the operations that create or change "
          "IAM entities let AWS errors through.");
    // These three are class attributes, not C++ constants, because groups_policies reads them
    // through self by name. A subclass or an instance that sets its own value therefore changes
    // the default policy lists too.
    c.attr("EC2_FULL_ACCESS_POLICY_ARN", py::str("arn:aws:iam::aws:policy/AmazonEC2FullAccess"));
    c.attr("S3_FULL_ACCESS_POLICY_ARN", py::str("arn:aws:iam::aws:policy/AmazonS3FullAccess"));
    c.attr("IAM_FULL_ACCESS_POLICY_ARN", py::str("arn:aws:iam::aws:policy/IAMFullAccess"));
    c.init({"region", "auth"}, aws_init,
           "Keeps region and credentials (an AWSCloudAuth) and makes the IAM and STS clients.");
    // Called by aws_init through self, as is _get_sts_client, so a subclass can supply another
    // client by overriding either. Each call makes a further client; the ones kept for use are the
    // iam_client and sts_client attributes.
    c.method("_get_iam_client", {}, get_iam_client, "A new IAM client of the region.");
    c.method("_get_sts_client", {}, get_sts_client, "A new STS client of the region.");
    // Used by clients_make for each client it builds, so an override here changes the session
    // behind both the IAM and the STS client.
    c.method("_create_session", {}, create_session,
             "An SDK session from the named profile when one is set, else from the keys.");
    c.method("who_am_i", {}, who_am_i,
             "(CloudUser, success) of the credentials, or (None, error result): SSO_ERROR for a failed "
             "single-sign-on token, ACCESS_DENIED for a refused request, no code for any other failure.");
    c.method("get_user", {"user_name"}, get_user, "The IAM user of that name, or None when there is none.");
    // Static, since the reply alone is enough to build the record. who_am_i still reaches it
    // through self, and an error raised in it becomes one of who_am_i's error results.
    c.staticmethod("_get_user_from_aws_sts_response_dict", {"response_dict"}, user_from_sts,
                   "The CloudUser of a caller-identity reply: the ARN's text after its last \"/\" (after its last "
                   "\":\" when it has no \"/\") and the account.");
    // The counterpart for get_user: the name comes from the record's own UserName field, and only
    // the account is cut out of the ARN.
    c.staticmethod("_get_user_from_aws_user_dict", {"user_dict"}, user_from_iam,
                   "The CloudUser of an IAM user record, the account taken from its ARN.");
    c.method("create_group", {group_name}, create_group, "Creates the IAM group.");
    c.method("has_group", {group_name}, has_group, "Whether IAM lists a group of exactly that name.");
    c.method("get_group_policy_resource_arn", {group_name, {"policy_name", tc::Str}}, get_group_policy_resource_arn,
             "The Resource text of the group's inline policy, or None (with a warning) when it cannot be read.");
    // Despite its name, policy_arn may hold a plain policy name, since the search compares it with
    // both fields of each attached policy.
    c.method("get_group_policy_resource_uri", {group_name, policy_arn}, get_group_policy_resource_uri,
             "The S3 URI named by the first statement of the default version of the managed policy attached to "
             "the group with that ARN or name; None when it is not attached or cannot be read.");
    c.method("attach_group_policy", {group_name, policy_arn}, attach_group_policy,
             "Attaches the managed policy to the group.");
    c.method("add_user_to_group", {user_name, group_name}, add_user_to_group, "Adds the user to the group.");
    c.method("get_groups_for_user", {user_name}, get_groups_for_user,
             "The names of the user's groups; after a failure, the names read so far (with a warning).");
    c.method("get_default_admin_policies", {}, default_admin_policies,
             "EC2, S3 and IAM full access: the administrator group's policies.");
    c.method("get_default_user_policies", {}, default_user_policies,
             "EC2 and S3 full access: the user group's policies.");
    c.method("get_default_user_instance_profile_policies", {}, default_instance_profile_policies,
             "EC2 and S3 full access: the policies of a user's instance profile.");
    c.method("create_user", {user_name, {"email", tc::Str}}, create_user,
             "Creates the IAM user tagged Name=tarvena and Email=<email>; the new CloudUser.");
    c.method("create_auth", {user_name}, create_auth,
             "A new access key of the user, as AWSCloudAuth. The secret key is never logged.");
    c.method("instance_profile_exists", {name}, instance_profile_exists, "Whether the instance profile exists.");
    // Runs the four steps registered below it, from _create_role to
    // attach_policy_to_instance_profile, with the one name serving for both the role and the
    // profile.
    c.method("create_instance_profile", {name, policy_list}, create_instance_profile,
             "Creates the EC2 role and the instance profile of that name, puts the role in the profile and "
             "attaches the policies to the role. Nothing is undone when a step fails.");
    // The name is handed on as a role name; it works for a profile made by create_instance_profile
    // because role and profile are named alike there.
    c.method("attach_policy_to_instance_profile", {name, policy_list}, attach_policy_to_instance_profile,
             "Attaches each policy, in order, to the role of that name.");
    c.method("_create_role", {name}, create_role, "Creates the role EC2 may assume, tagged Name=tarvena.");
    c.method("_create_instance_profile", {name}, create_instance_profile_only,
             "Creates the instance profile, tagged Name=tarvena.");
    c.method("_add_role_to_instance_profile", {{"role_name", tc::Str}, {"instance_profile_name", tc::Str}},
             add_role_to_instance_profile, "Puts the role into the instance profile.");
    c.method("_attach_role_policy", {{"role_name", tc::Str}, policy_arn}, attach_role_policy,
             "Attaches the managed policy to the role.");
    c.build();
}

}  // namespace identdesk
