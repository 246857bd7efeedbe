// Groups and group policies on AWS IAM, and the default managed-policy lists.
// Listings follow every page of IAM's reply.
#include "identdesk.hpp"

namespace identdesk {

namespace {

py::str groups_text(py::handle v) { return tc::to_text(v); }

py::dict groups_params(const char* k1, py::handle v1) {
    py::dict d;
    d[k1] = v1;
    return d;
}

// Asks for the traceback with exc_info, so callers open a HandledScope on the caught error before
// calling it.
void groups_warn_policy(py::handle self, py::handle group_name, py::handle policy) {
    tc::log(logger_of(self), "warning",
            py::str("Exception while getting group policy. group_name: ") + groups_text(group_name) +
                py::str(" , policy_name : ") + groups_text(policy),
            /*exc_info=*/true);
}

// A policy document as IAM hands it over: decoded, or JSON text.
py::object groups_document(py::handle doc) {
    // Text is percent-decoded before it is parsed: "%7B%22a%22%3A1%7D" becomes {"a":1}, then a
    // dict. A document that is already decoded skips both steps.
    if (PyUnicode_Check(doc.ptr())) return tc::json_loads(tc::lookup("urllib.parse", "unquote")(doc));
    return py::reinterpret_borrow<py::object>(doc);
}

// Used inside the try blocks of the two policy lookups, so an unexpected shape ends like a failed
// request there: a warning and None.
[[noreturn]] void groups_fail(const char* what) { tc::raise(PyExc_ValueError, what); }

// Gives the ARN of the first attached policy whose ARN or name equals wanted, or None. A match by
// name still returns the ARN, because the later get_policy call needs one.
py::object groups_find_attached_arn(py::handle self, py::handle group_name, py::handle wanted) {
    py::list entries = all_pages(self, "list_attached_group_policies", groups_params("GroupName", group_name),
                                 "AttachedPolicies");
    for (py::handle entry : entries) {
        py::object arn = entry[py::str("PolicyArn")];
        if (arn.equal(wanted)) return arn;
        if (py::object(entry[py::str("PolicyName")]).equal(wanted)) return arn;
    }
    return py::none();
}

// Reads each name through self and fills a new list, so a caller may change the result without
// affecting later calls.
py::list groups_policies(py::handle self, std::initializer_list<const char*> names) {
    py::list out;
    for (const char* n : names) out.append(tc::attr(self, n));
    return out;
}

}  // namespace

// The log line follows the request, so it appears only once IAM has accepted the group; an AWS
// error leaves before it.
void create_group(py::handle self, py::handle group_name) {
    iam(self).attr("create_group")(py::arg("GroupName") = group_name);
    tc::log(logger_of(self), "debug", py::str("AWS Group Created ") + groups_text(group_name));
}

// Walks the listing itself instead of using all_pages, so it can return at the first match without
// reading the remaining groups.
py::object has_group(py::handle self, py::handle group_name) {
    py::object pages = iam(self).attr("get_paginator")("list_groups").attr("paginate")();
    for (py::handle page : pages) {
        for (py::handle group : page[py::str("Groups")]) {
            // Python equality, so case counts: "Admins" does not match "admins".
            if (py::object(group[py::str("GroupName")]).equal(group_name)) {
                tc::log(logger_of(self), "debug", py::str("AWS Group ") + groups_text(group_name) + py::str(" exists"));
                return py::bool_(true);
            }
        }
    }
    tc::log(logger_of(self), "debug", py::str("AWS Group ") + groups_text(group_name) + py::str(" not exists"));
    return py::bool_(false);
}

// Reads an inline policy, one stored in the group itself, in a single request. Its Statement must
// be one object and its Resource one string; a list in either place gives the warning and None.
py::object get_group_policy_resource_arn(py::handle self, py::handle group_name, py::handle policy_name) {
    try {
        py::object reply = iam(self).attr("get_group_policy")(py::arg("GroupName") = group_name,
                                                              py::arg("PolicyName") = policy_name);
        py::object statement = groups_document(reply[py::str("PolicyDocument")])[py::str("Statement")];
        if (!PyDict_Check(statement.ptr())) groups_fail("The policy's Statement is not one statement object");
        py::object resource = statement[py::str("Resource")];
        if (!PyUnicode_Check(resource.ptr())) groups_fail("The policy's Resource is not text");
        return resource;
    } catch (py::error_already_set& e) {
        // Errors that must_propagate picks out go on to the caller; the rest become the fallback
        // value. The other handlers in these sources make the same check first.
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        groups_warn_policy(self, group_name, policy_name);
        return py::none();
    }
}

// Works in two stages, each with its own handler: find the attached policy's ARN, then read the
// policy's default version. None can mean not attached (a debug line), a failure (a warning with
// traceback) or a converter result of None (no warning).
py::object get_group_policy_resource_uri(py::handle self, py::handle group_name, py::handle policy_arn) {
    py::object logger = logger_of(self);
    py::object arn;
    try {
        arn = groups_find_attached_arn(self, group_name, policy_arn);
        // None passes this check on purpose: it means no attached policy matched, which is
        // reported below as a normal outcome and not as a failure.
        if (!arn.is_none() && !PyUnicode_Check(arn.ptr())) groups_fail("The attached policy's ARN is not text");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        groups_warn_policy(self, group_name, policy_arn);
        return py::none();
    }
    py::str where = py::str(py::str("AWS Group : ") + groups_text(group_name) + py::str("  Policy: ") + groups_text(policy_arn));
    if (arn.is_none() || !tc::truthy(arn)) {
        tc::log(logger, "debug", py::str(where + py::str(" NOT exists")));
        return py::none();
    }
    tc::log(logger, "debug", py::str(where + py::str(" exists")));
    try {
        py::object policy = iam(self).attr("get_policy")(py::arg("PolicyArn") = arn)[py::str("Policy")];
        // get_policy returns only the policy's metadata, so the document takes a second request,
        // made with the version id found here.
        py::object version_id = policy[py::str("DefaultVersionId")];
        py::object version = iam(self).attr("get_policy_version")(py::arg("PolicyArn") = arn,
                                                                   py::arg("VersionId") = version_id)[py::str("PolicyVersion")];
        py::object statements = groups_document(version[py::str("Document")])[py::str("Statement")];
        // Unlike the inline lookup above, this one needs Statement to be an array. An empty array
        // passes here, but taking its element 0 raises, which the handler turns into None.
        if (!PyList_Check(statements.ptr())) groups_fail("The policy version's Statement is not an array");
        py::object resource = statements[py::int_(0)][py::str("Resource")];
        py::object uri = tc::lookup("tarvenacore.util", "ObjectMetaTextUtil")
                             .attr("convert_s3_arn_to_s3_uri")(tc::to_text(resource));
        // The converter may answer None, and that is returned as it is; any other value that is
        // not text counts as a failure.
        if (!uri.is_none() && !PyUnicode_Check(uri.ptr())) groups_fail("The S3 URI is not text");
        return uri;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        groups_warn_policy(self, group_name, policy_arn);
        return py::none();
    }
}

void attach_group_policy(py::handle self, py::handle group_name, py::handle policy_arn) {
    iam(self).attr("attach_group_policy")(py::arg("GroupName") = group_name, py::arg("PolicyArn") = policy_arn);
    tc::log(logger_of(self), "debug",
            py::str("AWS Group policy attached. Group: ") + groups_text(group_name) + py::str(" - Policy : ") +
                groups_text(policy_arn));
}

void add_user_to_group(py::handle self, py::handle user_name, py::handle group_name) {
    iam(self).attr("add_user_to_group")(py::arg("UserName") = user_name, py::arg("GroupName") = group_name);
    tc::log(logger_of(self), "debug",
            py::str("AWS user ") + groups_text(user_name) + py::str(" added to group : ") + groups_text(group_name));
}

py::object get_groups_for_user(py::handle self, py::handle user_name) {
    // Declared outside the try so that names already collected survive a failure: if page one
    // gives two groups and page two raises, the caller gets those two. An empty list can thus mean
    // no groups or an early failure.
    py::list names;
    try {
        py::object pages = iam(self).attr("get_paginator")("list_groups_for_user").attr("paginate")(
            py::arg("UserName") = user_name);
        for (py::handle page : pages) {
            for (py::handle group : page[py::str("Groups")]) names.append(group[py::str("GroupName")]);
        }
    } catch (py::error_already_set& e) {
        // Only errors that must_propagate does not claim lead to the partial list.
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger_of(self), "warning",
                py::str("Exception occurred while getting groups of user : ") + groups_text(user_name),
                /*exc_info=*/true);
    }
    return names;
}

// The only one of the three default lists that includes full access to IAM.
py::object default_admin_policies(py::handle self) {
    return groups_policies(self, {"EC2_FULL_ACCESS_POLICY_ARN", "S3_FULL_ACCESS_POLICY_ARN", "IAM_FULL_ACCESS_POLICY_ARN"});
}

py::object default_user_policies(py::handle self) {
    // platform users get no rights over IAM itself; administrators keep them
    return groups_policies(self, {"EC2_FULL_ACCESS_POLICY_ARN", "S3_FULL_ACCESS_POLICY_ARN"});
}

// Holds the same two policies as default_user_policies but is a separate list, so a change to one
// does not reach the other.
py::object default_instance_profile_policies(py::handle self) {
    return groups_policies(self, {"EC2_FULL_ACCESS_POLICY_ARN", "S3_FULL_ACCESS_POLICY_ARN"});
}

}  // namespace identdesk
