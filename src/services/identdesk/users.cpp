// IAM users and their access keys. The new secret access key leaves
// create_auth only inside the returned credentials: the client's road holds
// back every record below INFO while the key is asked for (the SDK writes
// whole replies at debug level, from several loggers).
#include "identdesk.hpp"

namespace identdesk {

py::object create_user(py::handle self, py::handle user_name, py::handle email) {
    py::list tags;
    py::dict name_tag;
    name_tag["Key"] = "Name";
    name_tag["Value"] = "tarvena";
    py::dict email_tag;
    email_tag["Key"] = "Email";
    email_tag["Value"] = email;
    tags.append(name_tag);
    tags.append(email_tag);
    py::object reply = iam(self).attr("create_user")(py::arg("UserName") = user_name, py::arg("Tags") = tags);
    tc::log(logger_of(self), "debug", py::str("AWS user ") + tc::to_text(user_name) + py::str(" created"));
    return tc::attr(self, "_get_user_from_aws_user_dict")(reply[py::str("User")]);
}

py::object create_auth(py::handle self, py::handle user_name) {
    py::object logger = logger_of(self);
    tc::log(logger, "debug", py::str("Creating AWS Access key ID for user : ") + tc::to_text(user_name));
    py::object credentials;
    {
        py::object reply = iam(self).attr("create_access_key")(py::arg("UserName") = user_name);
        py::object key = reply[py::str("AccessKey")];
        credentials = tc::lookup("tarvenacore.skyatlas", "AWSCloudAuth")(
            py::arg("aws_access_key_id") = key[py::str("AccessKeyId")],
            py::arg("aws_secret_access_key") = key[py::str("SecretAccessKey")]);
    }
    tc::log(logger, "debug", py::str("AWS Access key ID created for user : ") + tc::to_text(user_name));
    return credentials;
}

}  // namespace identdesk
