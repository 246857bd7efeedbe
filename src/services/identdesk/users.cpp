// IAM users and their access keys. The new secret access key leaves
// create_auth only inside the returned credentials: the SDK's own debug lines
// (which carry whole replies) are held back while the key is made.
#include "identdesk.hpp"

namespace identdesk {

namespace {

// Raises the "botocore" logger to INFO for its lifetime when it would
// otherwise let debug lines through, and puts the level back afterwards.
class QuietSdkDebug {
public:
    QuietSdkDebug() {
        py::object logging = tc::module("logging");
        logger_ = logging.attr("getLogger")("botocore");
        py::object info = logging.attr("INFO");
        if (tc::truthy(logger_.attr("isEnabledFor")(logging.attr("DEBUG")))) {
            level_ = logger_.attr("level");
            logger_.attr("setLevel")(info);
        }
    }
    ~QuietSdkDebug() {
        if (!level_) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* r = PyObject_CallMethod(logger_.ptr(), "setLevel", "O", level_.ptr());
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    QuietSdkDebug(const QuietSdkDebug&) = delete;
    QuietSdkDebug& operator=(const QuietSdkDebug&) = delete;

private:
    py::object logger_;
    py::object level_;
};

}  // namespace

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
    py::object reply;
    {
        QuietSdkDebug quiet;
        reply = iam(self).attr("create_access_key")(py::arg("UserName") = user_name);
    }
    tc::log(logger, "debug", py::str("AWS Access key ID created for user : ") + tc::to_text(user_name));
    py::object key = reply[py::str("AccessKey")];
    return tc::lookup("tarvenacore.skyatlas", "AWSCloudAuth")(
        py::arg("aws_access_key_id") = key[py::str("AccessKeyId")],
        py::arg("aws_secret_access_key") = key[py::str("SecretAccessKey")]);
}

}  // namespace identdesk
