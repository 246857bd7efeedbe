// The platform's users in an AWS account (UserManager): set-up of a user or
// administrator with the platform's group and policies, access keys, the
// caller's identity, the organisation configuration's location and the
// caller's instance profile. Each call builds an IAM manager of its own.
#include "identdesk.hpp"

namespace identdesk {

namespace {

// Sets up users and answers identity questions by building an IAM manager for the given region and
// credentials and calling it step by step. The instance holds only a logger; the group, policy and
// profile names are class attributes read through self. Failures take different forms:
// create_trv_user and create_user_auth turn a caught error into a (None, error result) pair
// through um_error, while the other operations raise or return None. Each catch block first
// rethrows the errors that must_propagate picks out.
constexpr const char* kErrorText = "An error occurred. Please check your credentials and try again";

py::object um_logger(py::handle self) { return tc::attr(self, "logger"); }

// Goes through the Python attribute and not straight to the C++ function, so an override of
// _get_iam_manager in a subclass is the one used.
py::object um_iam_manager(py::handle self, py::handle region, py::handle auth) {
    return tc::attr(self, "_get_iam_manager")(region, auth);
}

py::object um_error(py::handle self, py::error_already_set& e) {
    // The scope opens before the log call because that call asks for exc_info, which Python
    // logging takes from the exception currently being handled.
    tc::HandledScope scope(e);
    tc::log(um_logger(self), "error", kErrorText, /*exc_info=*/true);
    return py::make_tuple(py::none(), op_result()(py::arg("msg") = kErrorText, py::arg("exc_info") = true));
}

void um_init(py::handle self) { self.attr("logger") = tc::lookup("logging", "getLogger")("UserManager"); }

py::object get_iam_manager(py::handle /*self*/, py::handle region, py::handle auth) {
    py::object cloud = tc::attr(region, "cloud");
    // The cloud kind is matched by equality with the exact text "AWS"; a region of another kind
    // falls through to the NotImplementedError below, which names it.
    if (cloud.equal(py::str("AWS"))) {
        py::object aws_auth = tc::lookup("tarvenacore.skyatlas", "AWSCloudAuth");
        // Behaves like a Python assert: the credentials' type decides only while assertions are
        // enabled, and otherwise auth goes on to AWSIAMManager as it is.
        if (PyObject_IsInstance(auth.ptr(), aws_auth.ptr()) != 1 && tc::assertions_enabled()) {
            py::object t = py::type::of(auth);
            tc::raise(PyExc_AssertionError, py::str("AWS credentials are needed for an AWS region, not {}.{}")
                                                .format(t.attr("__module__"), t.attr("__qualname__")));
        }
        return tc::lookup("tarvenacore.identdesk", "AWSIAMManager")(region, auth);
    }
    tc::raise(PyExc_NotImplementedError, py::str("Cloud Region ") + tc::to_text(cloud) + py::str(" is not supported"));
}

// The group and the user are created only when missing, while the policies and the membership are
// applied on each call. A rerun after a partial failure therefore skips the creations already done
// and carries on with the rest.
py::object create_trv_user(py::handle self, py::handle region, py::handle auth, py::handle username,
                           py::handle email, py::handle is_trv_admin) {
    // Built before the try block, so an unsupported region raises straight to the caller.
    // create_user_auth builds its manager inside the try, where the same error reaches the catch
    // block.
    py::object manager = um_iam_manager(self, region, auth);
    py::object logger = um_logger(self);
    tc::log(logger, "info", "Creating new user started");
    try {
        py::object group = tc::attr(self, "TRV_USER_GROUP");
        py::object policies;
        if (tc::truthy(is_trv_admin)) {
            // An administrator joins the admin group instead of the user group, not both, which is
            // why get_user_org_config_resource_uri tests for either name.
            group = tc::attr(self, "TRV_ADMIN_GROUP");
            policies = manager.attr("get_default_admin_policies")();
        } else {
            policies = manager.attr("get_default_user_policies")();
        }
        tc::log(logger, "debug", py::str("Checking group: ") + tc::to_text(group) + py::str(" if exists"));
        if (!tc::truthy(manager.attr("has_group")(group))) {
            tc::log(logger, "debug", py::str("group: ") + tc::to_text(group) + py::str(" will be created"));
            manager.attr("create_group")(group);
        }
        // Must follow the creation of the group. It also runs for a group that already existed, so
        // policies added to the defaults later still reach it.
        for (py::handle policy : policies) manager.attr("attach_group_policy")(group, policy);
        py::object user = manager.attr("get_user")(username);
        // The email is used only on this branch; for a user that already exists the argument has
        // no effect.
        if (user.is_none()) {
            tc::log(logger, "debug", py::str("Creating user : ") + tc::to_text(username));
            user = manager.attr("create_user")(username, email);
        }
        // Comes last because both the group and the user have to exist before the membership can
        // be made.
        manager.attr("add_user_to_group")(username, group);
        tc::log(logger, "info", "Creating new user finished");
        return py::make_tuple(user, op_result()(py::arg("success") = true));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return um_error(self, e);
    }
}

py::object create_user_auth(py::handle self, py::handle region, py::handle auth, py::handle user_name) {
    try {
        py::object manager = um_iam_manager(self, region, auth);
        py::object credentials = manager.attr("create_auth")(user_name);
        return py::make_tuple(credentials, op_result()(py::arg("success") = true));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return um_error(self, e);
    }
}

// Hands back the manager's pair unchanged and has no catch block, so an exception raised on the
// way reaches the caller.
py::object um_who_am_i(py::handle self, py::handle region, py::handle auth) {
    return um_iam_manager(self, region, auth).attr("who_am_i")();
}

py::object get_user_org_config_resource_uri(py::handle self, py::handle region, py::handle auth) {
    py::object logger = um_logger(self);
    tc::log(logger, "debug", "Getting user org config resource address ");
    py::object manager = um_iam_manager(self, region, auth);
    auto [user, result] = tc::unpack2(manager.attr("who_am_i")());
    if (!tc::truthy(result.attr("success"))) {
        tc::raise(PyExc_EnvironmentError,
                  py::str("Unable to get user org config.\n") + tc::to_text(result.attr("msg")));
    }
    // A successful reply without a user is not an error here: the list stays empty, the membership
    // test fails, and the call ends with the warning and None.
    py::object groups = py::list();
    if (!user.is_none()) groups = manager.attr("get_groups_for_user")(user.attr("username"));
    py::object user_group = tc::attr(self, "TRV_USER_GROUP");
    py::object admin_group = tc::attr(self, "TRV_ADMIN_GROUP");
    // One of the two groups is enough: ["tarvena-admin-group"] passes, while ["dev"] or an empty
    // list returns None.
    if (!groups.contains(user_group) && !groups.contains(admin_group)) {
        py::object name = user.is_none() ? py::str("") : tc::to_text(user.attr("username"));
        tc::log(logger, "warning",
                py::str("User: ") + name + py::str(" is not included in group : ") + tc::to_text(user_group) +
                    py::str(" or ") + tc::to_text(admin_group) + py::str(". No Organization config to use"));
        return py::none();
    }
    return manager.attr("get_group_policy_resource_uri")(user_group, tc::attr(self, "TRV_GROUP_CONFIG_POLICY"));
}

// A failed identity request gives a warning and None, unlike in get_user_org_config_resource_uri,
// which raises. Other errors caught here become a SystemError raised from the original one, unless
// must_propagate lets them through unchanged.
py::object get_my_instance_profile(py::handle self, py::handle region, py::handle auth) {
    py::object logger = um_logger(self);
    tc::log(logger, "debug", "Getting user instance profile name");
    try {
        py::object manager = um_iam_manager(self, region, auth);
        auto [user, result] = tc::unpack2(manager.attr("who_am_i")());
        if (!tc::truthy(result.attr("success"))) {
            tc::log(logger, "warning", py::str("Unable to get user. message : ") + tc::to_text(result.attr("msg")));
            return py::none();
        }
        if (user.is_none()) {
            // Raised inside the try block, so a successful reply without a user takes the same
            // path through the catch block as a failed IAM call.
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
        // The format has one placeholder: user "ann" gives "tarvena-ec2-role-ann".
        py::object name = tc::attr(self, "TRV_USER_INSTANCE_PROFILE_NAME_FORMAT").attr("format")(user.attr("username"));
        py::object policies = manager.attr("get_default_user_instance_profile_policies")();
        // A new profile receives the policies as part of its creation; an existing one has them
        // attached again, so additions to the defaults reach profiles made earlier.
        if (!tc::truthy(manager.attr("instance_profile_exists")(name))) {
            manager.attr("create_instance_profile")(name, policies);
        } else {
            manager.attr("attach_policy_to_instance_profile")(name, policies);
        }
        return name;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::raise_from(PyExc_SystemError, "Could not get instance profile name", e);
    }
}

}  // namespace

void register_user_manager(py::module_& m) {
    const tc::Param region{"region"};
    const tc::Param auth{"auth"};
    tc::ClassBuilder c(m, "UserManager");
    c.doc("The platform's users in an AWS account. Every operation is given a region (whose cloud kind must be "
          "\"AWS\") and AWS credentials, and builds an IAM manager of its own for them.");
    // These names identify objects in the AWS account. After a change, groups made under the old
    // name stay behind, and their members no longer pass the membership test.
    c.attr("TRV_USER_GROUP", py::str("tarvena-user-group"));
    c.attr("TRV_ADMIN_GROUP", py::str("tarvena-admin-group"));
    c.attr("TRV_GROUP_CONFIG_POLICY", py::str("tarvena-org-config-policy"));
    c.attr("TRV_USER_INSTANCE_PROFILE_NAME_FORMAT", py::str("tarvena-ec2-role-{}"));
    c.init({}, um_init, "Takes the logger named \"UserManager\".");
    c.method("_get_iam_manager", {region, auth}, get_iam_manager,
             "A new AWSIAMManager for an AWS region with AWS credentials; NotImplementedError for other regions.");
    c.method("create_trv_user",
             {region, auth, {"username", tc::Str}, {"email", tc::Str}, {"is_trv_admin", py::bool_(false)}},
             create_trv_user,
             "Sets up a platform user (or administrator): the group with its policies, the IAM user when "
             "missing, the membership. (CloudUser, success) or (None, error result).");
    c.method("create_user_auth", {region, auth, {"user_name", tc::Str}}, create_user_auth,
             "(AWSCloudAuth with a new access key, success) or (None, error result).");
    c.method("who_am_i", {region, auth}, um_who_am_i, "(CloudUser or None, OPResult) of the credentials.");
    c.method("get_user_org_config_resource_uri", {region, auth}, get_user_org_config_resource_uri,
             "The S3 URI of the organisation configuration, for members of the platform's user or admin group; "
             "None otherwise. A failed identity request raises EnvironmentError.");
    c.method("get_my_instance_profile", {region, auth}, get_my_instance_profile,
             "The name of the caller's EC2 instance profile, created with its role and policies the first time "
             "and topped up with the policies later; None when the identity request fails.");
    c.build();
}

}  // namespace identdesk
