// What loading needs and builds first: the imports, the frame type
// AllEngineTypes, the error kind SparkError, the deployment constants, and the
// masking of configuration dumps shared by every Spark operation.
#include "computekit.hpp"

#include <string_view>

namespace computekit {
namespace {

// A strong reference: the module lives until the process ends; a load that
// failed and is tried again replaces it.
PyObject* g_module = nullptr;

// Deployment settings of the platform's cluster.
// Registry path of the platform's Spark image repository.
constexpr const char* kSparkImageRepository = "registry.tarvena.ai/tarvena/tarvena-spark";
// The cluster's Kubernetes API server as reached from inside the cluster.
constexpr const char* kSparkK8sMasterUrl = "k8s://https://kubernetes.default.svc.cluster.local:443";
// Turns "<service>.<namespace>" into the cluster-local DNS name of the service.
constexpr const char* kK8sServiceDomainSuffix = ".svc.cluster.local";

// What a configuration dump shows instead of a credential.
constexpr const char* kMaskText = "*****";

// Parts of setting keys that name credentials.
constexpr const char* kSecretKeyParts[] = {"secret", "password", "token", "access.key", "credential",
                                           "account.key"};

}  // namespace

py::handle this_module() { return g_module; }

void raise_spark_error(const py::object& msg) { tc::raise_object(own("SparkError")(msg)); }

bool is_secret_key(py::handle key) {
    py::str lowered = tc::lower(tc::to_text(key));
    std::string_view text = tc::utf8(lowered);
    for (const char* part : kSecretKeyParts) {
        if (text.find(part) != std::string_view::npos) return true;
    }
    return false;
}

py::str shown_value(py::handle key, py::handle value) {
    if (is_secret_key(key)) return py::str(kMaskText);
    return tc::to_text(value);
}

py::str dump_pairs(py::handle pairs) {
    py::list lines;
    for (py::handle pair : pairs) {
        auto [key, value] = tc::unpack2(pair);
        lines.append(tc::to_text(key) + py::str(": ") + shown_value(key, value) + py::str("\n"));
    }
    return py::str("").attr("join")(lines);
}

void import_dependencies(py::module_& m) {
    Py_INCREF(m.ptr());
    Py_XSETREF(g_module, m.ptr());
    m.attr("pd") = tc::module("pandas");
    tc::import_names(m, {
        {"tarvenacore.basestate", "basestate_glbl"},
        {"tarvenacore.api_base", "EngConf"},
        {"tarvenacore.api_base", "ConnConf"},
        {"tarvenacore.api_base", "S3ConnConf"},
        {"tarvenacore.api_base", "SparkEngConf"},
        {"tarvenacore.api_base", "ConnConfFactory"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basekinds", "CoreDef"},
        {"tarvenacore.basekinds", "TRVEng"},
    });
}

void register_types(py::module_& m) {
    // The frame of any engine: pandas' class itself, the other four by name
    // only, so that no engine library is needed to load.
    py::tuple members = py::make_tuple(tc::attr(m.attr("pd"), "DataFrame"), py::str("SparkPandasDataFrame"),
                                       py::str("DaskDataFrame"), py::str("RapidsDataFrame"),
                                       py::str("RapidsDaskDataFrame"));
    m.attr("AllEngineTypes") = tc::lookup("typing", "Union")[members];

    m.attr("SPARK_IMAGE_REPOSITORY") = py::str(kSparkImageRepository);
    m.attr("SPARK_K8S_MASTER_URL") = py::str(kSparkK8sMasterUrl);
    m.attr("K8S_SERVICE_DOMAIN_SUFFIX") = py::str(kK8sServiceDomainSuffix);

    tc::ClassBuilder e(m, "SparkError", py::make_tuple(py::handle(PyExc_RuntimeError)));
    e.doc("A Spark session cannot be created on this worker.");
    e.build();
}

}  // namespace computekit
