// IAM users and their access keys. The new secret access key leaves
// create_auth only inside the returned credentials: no log record below INFO
// is made while the key is asked for, whatever logger a user turned to debug
// (the SDK writes whole replies at debug level, from several loggers).
#include "identdesk.hpp"

namespace identdesk {

namespace {

// Holds back every log record below INFO of the whole process for its
// lifetime (logging's own process-wide switch, logging.disable), and puts the
// switch back when the last holder ends. A switch that someone else changed
// meanwhile is left as they set it. The counts are touched only under the GIL
// and without running Python code in between.
int g_hold_depth = 0;
long g_saved_disable = 0;
bool g_raised = false;

class HoldDebugRecords {
public:
    HoldDebugRecords() {
        manager_ = tc::lookup("logging", "root").attr("manager");
        if (g_hold_depth++ == 0) {
            g_saved_disable = manager_.attr("disable").cast<long>();
            g_raised = g_saved_disable < kDebug;
            if (g_raised) manager_.attr("disable") = py::int_(kDebug);
        }
        // nothing may fail from here on: the destructor must undo the count
        PyObject* r = PyObject_CallMethod(manager_.ptr(), "_clear_cache", nullptr);
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
    }
    ~HoldDebugRecords() {
        tc::cleanup_python([&] {
            if (--g_hold_depth == 0 && g_raised) {
                g_raised = false;
                PyObject* now = PyObject_GetAttrString(manager_.ptr(), "disable");
                if (now && PyLong_Check(now) && PyLong_AsLong(now) == kDebug) {
                    PyObject* saved = PyLong_FromLong(g_saved_disable);
                    if (saved) PyObject_SetAttrString(manager_.ptr(), "disable", saved);
                    Py_XDECREF(saved);
                }
                Py_XDECREF(now);
                PyObject* r = PyObject_CallMethod(manager_.ptr(), "_clear_cache", nullptr);
                Py_XDECREF(r);
            }
            PyErr_Clear();
        });
    }
    HoldDebugRecords(const HoldDebugRecords&) = delete;
    HoldDebugRecords& operator=(const HoldDebugRecords&) = delete;

private:
    static constexpr long kDebug = 10;  // logging.DEBUG
    py::object manager_;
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
    py::object credentials;
    {
        HoldDebugRecords hold;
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
