// The cloud user record, the IAM manager interface, and the helpers the AWS
// operations share.
#include "identdesk.hpp"

namespace identdesk {

// Supplies the small helpers through which the IAM code reaches its collaborators, and registers
// two Python classes, CloudUser and IAMManager. The helpers take the client and the logger from
// the manager passed as self and keep no state of their own. IAMManager stores region, auth and
// logger and leaves nearly all its operations abstract, with the none1, none2 and none3 stubs as
// bodies. iam() reads iam_client, which the initialiser here does not set, so a concrete manager
// has to provide it before a helper that goes through iam() is called.
py::object op_result() { return tc::lookup("tarvenacore.basekinds", "OPResult"); }

py::object error_code(const char* name) { return tc::lookup("tarvenacore.basekinds", "OPResultErrorCode").attr(name); }

py::object iam(py::handle self) { return tc::attr(self, "iam_client"); }

py::object logger_of(py::handle self) { return tc::attr(self, "logger"); }

// Compares against the exception class carried by the client object itself, so self must already
// have its iam_client. Only a result of 1 counts as a match, because PyObject_IsInstance can also
// return -1.
bool is_no_such_entity(py::handle self, py::error_already_set& e) {
    py::object cls = iam(self).attr("exceptions").attr("NoSuchEntityException");
    return PyObject_IsInstance(e.value().ptr(), cls.ptr()) == 1;
}

// Flattens a paginated listing into one list, in page order: pages holding [a, b] and [c] give [a,
// b, c]. Each page is subscripted with key, so a page that lacks it raises instead of counting as
// empty.
py::list all_pages(py::handle self, const char* operation, py::dict params, const char* key) {
    py::list out;
    py::object pages = iam(self).attr("get_paginator")(operation).attr("paginate")(**params);
    for (py::handle page : pages) {
        for (py::handle entry : page[py::str(key)]) out.append(entry);
    }
    return out;
}

namespace {

void cloud_user_init(py::handle self, py::handle username, py::handle account_id) {
    self.attr("username") = username;
    self.attr("account_id") = account_id;
}

// The space before the comma belongs to the format: "ann" in account "42" gives "User - username:
// ann , account_id: 42".
py::object cloud_user_str(py::handle self) {
    return py::str("User - username: ") + tc::to_text(tc::attr(self, "username")) + py::str(" , account_id: ") +
           tc::to_text(tc::attr(self, "account_id"));
}

void iam_manager_init(py::handle self, py::handle region, py::handle auth) {
    // Calls object's initialiser directly and not the next class in the method resolution order,
    // so a second base of a subclass is not initialised from here.
    tc::lookup("builtins", "object").attr("__init__")(self);
    self.attr("region") = region;
    self.attr("auth") = auth;
    self.attr("logger") = tc::lookup("logging", "getLogger")(py::type::of(self).attr("__name__"));
}

// Stub bodies, one for each argument count including self; a subclass that calls up to an abstract
// operation gets None.
py::object none1(py::handle) { return py::none(); }
py::object none2(py::handle, py::handle) { return py::none(); }
py::object none3(py::handle, py::handle, py::handle) { return py::none(); }

}  // namespace

void register_records(py::module_& m) {
    tc::ClassBuilder u(m, "CloudUser");
    u.doc("A cloud identity: the user name as the cloud reports it and the account that holds it (None when "
          "the cloud's reply does not yield it).");
    u.init({{"username", tc::Str}, {"account_id", tc::Str.or_none()}}, cloud_user_init, "Stores both fields.");
    u.method("__str__", {}, cloud_user_str, "\"User - username: <name> , account_id: <account>\".");
    u.build();

    const tc::Param group_name{"group_name", tc::Str};
    const tc::Param policy_arn{"policy_arn", tc::Str};
    const tc::Param name{"name", tc::Str};
    const tc::Param policy_list{"policy_arn_list", tc::List};
    // The ABC metaclass makes the abstract methods binding: a subclass that leaves one out cannot
    // be instantiated.
    tc::ClassBuilder c(m, "IAMManager", py::tuple(), tc::abc_meta());
    c.doc("The identity and access management operations of one region with one set of credentials. "
          "AWSIAMManager implements them on AWS.");
    c.init({"region", "auth"}, iam_manager_init,
           "Stores the region and the credentials and takes the logger named after the concrete class.");
    c.abstract_method("create_group", {group_name}, none2, "Creates the group.");
    c.abstract_method("has_group", {group_name}, none2, "Whether the group exists.");
    c.abstract_method("get_group_policy_resource_uri", {group_name, policy_arn}, none3,
                      "The object-storage address named by a policy attached to the group, or None.");
    c.abstract_method("attach_group_policy", {group_name, policy_arn}, none3, "Attaches the policy to the group.");
    c.abstract_method("create_user", {{"user_name", tc::Str}, {"email", tc::Str}}, none3,
                      "Creates the user, recording the e-mail address; the new CloudUser.");
    c.abstract_method("who_am_i", {}, none1, "(CloudUser or None, OPResult) of the manager's own credentials.");
    c.abstract_method("get_user", {"user_name"}, none2, "The CloudUser of that name, or None.");
    c.abstract_method("add_user_to_group", {{"user_name", tc::Str}, group_name}, none3,
                      "Makes the user a member of the group.");
    c.abstract_method("get_groups_for_user", {{"user_name", tc::Str}}, none2, "The names of the user's groups.");
    c.abstract_method("create_auth", {"user_name"}, none2, "New credentials (an access key) of the user.");
    c.abstract_method("get_default_admin_policies", {}, none1, "The policies of the administrator group.");
    c.abstract_method("get_default_user_policies", {}, none1, "The policies of the user group.");
    c.abstract_method("get_default_user_instance_profile_policies", {}, none1,
                      "The policies of a user's instance profile.");
    c.abstract_method("instance_profile_exists", {name}, none2, "Whether the instance profile exists.");
    c.abstract_method("create_instance_profile", {name, policy_list}, none3,
                      "Creates the instance profile with the policies.");
    // Registered as an ordinary method, so a manager without its own version can still be
    // instantiated. UserManager calls it when the instance profile already exists.
    c.method("attach_policy_to_instance_profile", {name, policy_list}, none3,
             "Attaches the policies to the instance profile; does nothing unless a manager provides it.");
    c.build();
}

}  // namespace identdesk
