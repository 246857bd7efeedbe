// The Hadoop S3A settings of an object-storage connection, for a Spark session
// about to be built ("spark.hadoop." keys) or for the running one (bare keys).
#include "computekit.hpp"

namespace computekit {
namespace {

// Translates an S3ConnConf into S3A keys; None tells get_or_create_session that the connection
// adds nothing to Spark.
py::object get_hadoop_conf_dict(py::handle conn_conf, py::handle for_initial_spark_session) {
    if (conn_conf.is_none()) return py::none();
    int is_s3 = PyObject_IsInstance(conn_conf.ptr(), own("S3ConnConf").ptr());
    if (is_s3 < 0) throw py::error_already_set();
    if (!is_s3) return py::none();

    // Spark passes spark.hadoop.* settings to Hadoop without that prefix:
    // spark.hadoop.fs.s3a.access.key arrives as fs.s3a.access.key, the bare form used for a
    // running session.
    py::str prefix(tc::truthy(for_initial_spark_session) ? "spark.hadoop." : "");
    auto key = [&prefix](const char* name) { return py::str(prefix + py::str(name)); };
    py::dict out;
    out[key("fs.s3a.path.style.access")] = py::str("true");
    // Both credential keys are present even when their value is None; set_pairs skips such entries
    // while a session is built.
    out[key("fs.s3a.access.key")] = tc::attr(conn_conf, "aws_access_key_id");
    out[key("fs.s3a.secret.key")] = tc::attr(conn_conf, "aws_secret_access_key");
    py::object endpoint = tc::attr(conn_conf, "endpoint_url");
    // An empty or absent endpoint or token gets no key, so S3A does not receive a blank setting.
    if (!endpoint.is_none() && tc::truthy(endpoint)) out[key("fs.s3a.endpoint")] = endpoint;
    py::object token = tc::attr(conn_conf, "aws_session_token");
    if (!token.is_none() && tc::truthy(token)) out[key("fs.s3a.session.token")] = token;
    return out;
}

}  // namespace

void add_spark_storage_ops(tc::ClassBuilder& b) {
    b.staticmethod("get_hadoop_conf_dict", {"conn_conf", "for_initial_spark_session"}, get_hadoop_conf_dict,
                   "The Hadoop S3A settings of an object-storage connection (keys prefixed "
                   "'spark.hadoop.' for a session about to be built), or None for any other connection.");
}

}  // namespace computekit
