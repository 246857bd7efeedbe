// Users of the platform in an AWS account: the cloud user record, the IAM
// manager interface and its AWS implementation, and the platform's user
// manager. The AWS SDK is loaded only inside the AWS operations.
#pragma once

#include "common.hpp"

namespace identdesk {

void register_records(py::module_& m);       // CloudUser, IAMManager
void register_aws_manager(py::module_& m);   // AWSIAMManager
void register_user_manager(py::module_& m);  // UserManager

// ---- shared helpers -------------------------------------------------------------
// OPResult(**kwargs) / OPResultErrorCode.<name> of basekinds, at call time.
py::object op_result();
py::object error_code(const char* name);
// The manager's IAM client and logger.
py::object iam(py::handle self);
py::object logger_of(py::handle self);
// Whether the caught error is the IAM client's NoSuchEntityException.
bool is_no_such_entity(py::handle self, py::error_already_set& e);
// Every entry of `key` of every page of an IAM listing (the client's paginator).
py::list all_pages(py::handle self, const char* operation, py::dict params, const char* key);

// ---- clients (clients.cpp) ------------------------------------------------------------
void aws_init(py::handle self, py::handle region, py::handle auth);
py::object get_iam_client(py::handle self);
py::object get_sts_client(py::handle self);
py::object create_session(py::handle self);

// ---- identity (identity.cpp) ---------------------------------------------------------
py::object who_am_i(py::handle self);
py::object get_user(py::handle self, py::handle user_name);
py::object user_from_sts(py::handle response_dict);
py::object user_from_iam(py::handle user_dict);

// ---- groups (groups.cpp) ---------------------------------------------------------------
void create_group(py::handle self, py::handle group_name);
py::object has_group(py::handle self, py::handle group_name);
py::object get_group_policy_resource_arn(py::handle self, py::handle group_name, py::handle policy_name);
py::object get_group_policy_resource_uri(py::handle self, py::handle group_name, py::handle policy_arn);
void attach_group_policy(py::handle self, py::handle group_name, py::handle policy_arn);
void add_user_to_group(py::handle self, py::handle user_name, py::handle group_name);
py::object get_groups_for_user(py::handle self, py::handle user_name);
py::object default_admin_policies(py::handle self);
py::object default_user_policies(py::handle self);
py::object default_instance_profile_policies(py::handle self);

// ---- users and access keys (users.cpp) ----------------------------------------------
py::object create_user(py::handle self, py::handle user_name, py::handle email);
py::object create_auth(py::handle self, py::handle user_name);

// ---- roles and instance profiles (profiles.cpp) --------------------------------------
py::object instance_profile_exists(py::handle self, py::handle name);
void create_instance_profile(py::handle self, py::handle name, py::handle policy_arn_list);
void attach_policy_to_instance_profile(py::handle self, py::handle name, py::handle policy_arn_list);
void create_role(py::handle self, py::handle name);
void create_instance_profile_only(py::handle self, py::handle name);
void add_role_to_instance_profile(py::handle self, py::handle role_name, py::handle instance_profile_name);
void attach_role_policy(py::handle self, py::handle role_name, py::handle policy_arn);

}  // namespace identdesk
