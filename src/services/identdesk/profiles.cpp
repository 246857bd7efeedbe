// EC2 roles and instance profiles of one name, with their managed policies.
#include "identdesk.hpp"

namespace identdesk {

namespace {

// IAM takes tags as a list of Key/Value objects, hence a list even for one tag. The role and the
// instance profile both carry it.
py::list profiles_name_tag() {
    py::dict tag;
    tag["Key"] = "Name";
    tag["Value"] = "tarvena";
    py::list tags;
    tags.append(tag);
    return tags;
}

// The trust policy that lets EC2 assume the role, as one line of JSON.
py::object profiles_trust_policy() {
    py::dict principal;
    principal["Service"] = "ec2.amazonaws.com";
    py::dict statement;
    statement["Effect"] = "Allow";
    statement["Principal"] = principal;
    statement["Action"] = "sts:AssumeRole";
    py::list statements;
    statements.append(statement);
    py::dict doc;
    // This names the version of the policy language, a fixed value that AWS defines; it is not a
    // revision mark to update when the policy changes.
    doc["Version"] = "2012-10-17";
    doc["Statement"] = statements;
    // Turned into text because create_role takes the trust policy as a JSON string, not as an
    // object.
    return tc::json_dumps(doc);
}

}  // namespace

// The answer lies in whether the request succeeds; the reply itself is not used. Only the
// no-such-entity error means false, and any other error is rethrown, so a refused request is not
// mistaken for a missing profile.
py::object instance_profile_exists(py::handle self, py::handle name) {
    py::str what = py::str(py::str("Instance Profile name : ") + tc::to_text(name));
    try {
        iam(self).attr("get_instance_profile")(py::arg("InstanceProfileName") = name);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e) || !is_no_such_entity(self, e)) throw;
        tc::log(logger_of(self), "debug", py::str(what + py::str(" not exists")));
        return py::bool_(false);
    }
    tc::log(logger_of(self), "debug", py::str(what + py::str(" already exists")));
    return py::bool_(true);
}

// The order matters: the role and the profile must both exist before one can be put into the
// other, and the policies need the role. If a step raises, the later ones do not run, and what was
// already created stays.
void create_instance_profile(py::handle self, py::handle name, py::handle policy_arn_list) {
    tc::attr(self, "_create_role")(name);
    tc::attr(self, "_create_instance_profile")(name);
    tc::attr(self, "_add_role_to_instance_profile")(name, name);
    tc::attr(self, "attach_policy_to_instance_profile")(name, policy_arn_list);
}

void attach_policy_to_instance_profile(py::handle self, py::handle name, py::handle policy_arn_list) {
    // An iterable that is not a list is turned into one first. An empty list attaches nothing; if
    // one policy fails, those before it stay attached and those after it are not tried.
    for (py::handle arn : py::list(py::reinterpret_borrow<py::object>(policy_arn_list))) {
        tc::attr(self, "_attach_role_policy")(name, arn);
    }
}

void create_role(py::handle self, py::handle name) {
    iam(self).attr("create_role")(py::arg("RoleName") = name, py::arg("AssumeRolePolicyDocument") = profiles_trust_policy(),
                                  py::arg("Tags") = profiles_name_tag());
}

void create_instance_profile_only(py::handle self, py::handle name) {
    iam(self).attr("create_instance_profile")(py::arg("InstanceProfileName") = name,
                                              py::arg("Tags") = profiles_name_tag());
}

// The role comes first and the profile second here. create_instance_profile passes the same name
// twice, so a swap would show only with differing names.
void add_role_to_instance_profile(py::handle self, py::handle role_name, py::handle instance_profile_name) {
    iam(self).attr("add_role_to_instance_profile")(py::arg("InstanceProfileName") = instance_profile_name,
                                                   py::arg("RoleName") = role_name);
}

void attach_role_policy(py::handle self, py::handle role_name, py::handle policy_arn) {
    iam(self).attr("attach_role_policy")(py::arg("RoleName") = role_name, py::arg("PolicyArn") = policy_arn);
}

}  // namespace identdesk
