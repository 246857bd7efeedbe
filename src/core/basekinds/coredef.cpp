// The constant catalogue: fixed values every module reads.
#include "basekinds.hpp"

#include <pybind11/eval.h>

namespace basekinds {
namespace {

// Addresses of the vendor's web site and hosted service (deployment settings).
constexpr const char* kVendorSite = "https://www.tarvena.ai";
constexpr const char* kServiceUrl = "https://app.tarvena.ai";
constexpr const char* kServicePreviewUrl = "https://preview.tarvena.ai";
// Joined with absolute sub-paths below, so it must not end in a slash.
constexpr const char* kNodeHome = "/home/ubuntu";

// The lists and tables of constants are read-only: a tuple, a read-only
// mapping, so no caller can change them for every other.
py::tuple text_list(std::initializer_list<const char*> items) {
    // Gathered in a list first because a tuple cannot grow. The conversion copies the items in
    // their given order, and the list is dropped on return, so nothing is left through which the
    // tuple's contents could be altered.
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return py::tuple(out);
}

// The constants cannot be assigned or deleted, through the class or one of
// its instances: the class is immutable, as a built-in type is, and holds one
// descriptor per constant, which reads the value from the module's private
// table at every use and refuses a change through an instance. A descriptor
// is itself unchangeable (a tuple of what it reads, of an immutable kind), so
// none can be made to read another table or to answer otherwise. (A test that
// needs another value patches the table.)
py::object constant_kind() {
    // The lambda runs once, on the first call, and later calls reuse its result, so all constants
    // share one descriptor class. The object is held by a pointer that is never deleted: a static
    // py::object would be destroyed at process exit, when the interpreter may already be gone and
    // dropping a reference is no longer allowed.
    static py::object* kind = [] {
        py::dict scope;
        // A class body takes its __module__ from the __name__ of its globals. Without this entry
        // the lookup would fall through to the builtins module and the class would claim to belong
        // there.
        scope["__name__"] = py::str("tarvenacore.basekinds");
        // Each descriptor is the tuple (owner, name, values), and a read ignores the instance and
        // returns values[name]. For CORE_VERSION, self[1] is "CORE_VERSION" and self[2] the shared
        // table. Defining __set__ and __delete__ makes it a data descriptor, which takes
        // precedence over an entry of the same name in an instance's __dict__. These two methods
        // are not consulted when the attribute is set on the class itself; that case is covered by
        // sealing the class in register_coredef.
        py::exec(R"(
class _Constant(tuple):
    """One constant of a catalogue: its value, read from the catalogue's table."""
    __slots__ = ()

    def __new__(cls, owner, name, values):
        return tuple.__new__(cls, (owner, name, values))

    def __get__(self, obj, owner=None):
        return self[2][self[1]]

    def __repr__(self):
        return f"<constant {self[0]}.{self[1]}>"

    def __set__(self, obj, value):
        raise AttributeError(f"{self[0]}.{self[1]} is a constant and cannot be assigned")

    def __delete__(self, obj):
        raise AttributeError(f"{self[0]}.{self[1]} is a constant and cannot be deleted")
)",
                 scope);
        py::object made = scope["_Constant"];
        // Must follow the exec, once all methods are in place. It keeps __get__ from being
        // replaced for all constants at once.
        tc::make_immutable(made);
        return new py::object(made);  // lives as long as the process
    }();
    return *kind;
}

// The catalogue while it is built: each constant's value goes into the table,
// its descriptor into the class.
class Catalogue {
public:
    // Keeps a reference to the builder, not a copy, so the builder must outlive the catalogue. The
    // owner's name serves only the descriptors' error messages and repr.
    Catalogue(tc::ClassBuilder& c, const char* owner) : c_(c), owner_(owner) {}
    // The table entry is written before the descriptor that reads it. The descriptor receives the
    // dict itself, not a copy, so a later change to the table shows at the next read, and the dict
    // stays alive through the descriptors after this object is gone. Using a name twice would
    // silently replace the earlier value in the table.
    void attr(const char* name, py::object value) {
        values_[py::str(name)] = std::move(value);
        c_.attr(name, constant_kind()(owner_, py::str(name), values_));
    }
    // Hands out the very dict the descriptors read; a copy would cut patches of the table off from
    // the constants.
    const py::dict& values() const { return values_; }

private:
    tc::ClassBuilder& c_;
    py::str owner_;
    py::dict values_;
};

// os.path.join of the parts, so separators follow the platform's rules.
py::object join(std::initializer_list<py::object> parts) {
    // os.path.join discards whatever precedes an absolute part, so only the first part may start
    // at the root. With a home of "/home/ana" on a POSIX system, the parts home, "tarvena" and
    // "autosave" give "/home/ana/tarvena/autosave".
    py::object pjoin = tc::module("os").attr("path").attr("join");
    // The tuple is created with empty slots, and the loop must fill each of them before the call.
    // An empty list of parts would make os.path.join raise, as it needs at least one argument.
    py::tuple args(parts.size());
    size_t i = 0;
    for (const auto& p : parts) args[i++] = p;
    return pjoin(*args);
}

// The release, the local and worker folders, and the sync rules.
void add_release_and_local_folders(Catalogue& c, const py::object& home) {
    c.attr("CORE_VERSION", py::str("24.3.0"));
    c.attr("BUILD_DATE", py::str("2024-05-13 01:47"));
    c.attr("ADDITIONAL_PARAMS_CHANGED_VERSION", py::str("24.3.0"));
    // Only the bare folder name. TEMP_FOLDER and TASKS_PATH below spell the same name out again,
    // so a rename has to touch all three, and the path tested for IS_HOSTFORGE too.
    c.attr("CONFIG_DIR", py::str(".tarvena"));
    // Kept in a local because the autosave and sync folders are built beneath it. This is the
    // visible "tarvena" folder; temporary files and tasks go under the hidden ".tarvena" beside
    // it.
    py::object working = join({home, py::str("tarvena")});
    c.attr("WORKING_DIR", working);
    c.attr("DATA_PROFILE_DIR", py::str("data_profiles"));
    c.attr("APP_FILE_TYPE", py::str(".trv"));
    c.attr("TEMP_FOLDER", join({home, py::str(".tarvena"), py::str("temp")}));
    c.attr("TASKS_PATH", join({home, py::str(".tarvena"), py::str("tasks")}));
    c.attr("AUTOSAVE_PATH", join({working, py::str("autosave")}));
    c.attr("SYNC_DOWNLOAD_FOLDER_IN_LOCAL", join({working, py::str("sync"), py::str("download")}));
    c.attr("SYNC_UPLOAD_FOLDER_IN_LOCAL", join({working, py::str("sync"), py::str("upload")}));
    // Repeats the text of kNodeHome, from which IS_HOSTFORGE and UPLOAD_FOLDER_IN_NODE are built,
    // so the two have to be changed together.
    c.attr("NODE_HOME_PATH", py::str("/home/ubuntu"));
    // The path is tested once, while the module is being registered. Creating or removing it later
    // does not change the answer within this process.
    c.attr("IS_HOSTFORGE", py::bool_(tc::path_exists(py::str(std::string(kNodeHome) + "/.tarvena/tarvenanode"))));
    // The tilde stays in the text, here and in EXCEL_CACHE_ON_NODE. Expanding it with the local
    // home would bake this machine's user folder into the value.
    c.attr("NODE_MODEL_CACHE_PATH", py::str("~/model_cache"));
    c.attr("UPLOAD_FOLDER_IN_NODE", py::str(std::string(kNodeHome) + "/tarvena/upload"));
    c.attr("EXCEL_CACHE_ON_NODE", py::str("~/excel_cache"));
    c.attr("SYNC_IGNORED_FILE_TYPES", text_list({".DS_Store", ".pyc", ".so"}));
    c.attr("SYNC_IGNORE_UNIX_HIDDEN_FILES", py::bool_(true));
}

// Messages to workers, connection retries, service ports and previews.
void add_messages_and_services(Catalogue& c) {
    c.attr("API_AUTO_COMPRESS_SIZE", py::int_(10240));
    c.attr("API_MAX_MESSAGE_FOOTER_LEN", py::int_(50000));
    // 7200 seconds is two hours.
    c.attr("API_DEFAULT_TIMEOUT_SEC", py::int_(7200));
    c.attr("REQUESTS_TO_SKIP_LOGGING", text_list({"HeartBeat"}));
    c.attr("RETRY_AFTER_CONNECTION_REFUSED", py::int_(5));
    c.attr("RETRY_SEC_AFTER_CONNECTION_REFUSED", py::float_(1.0));
    // In milliseconds, unlike the neighbouring waits, which are in seconds: 100 is a tenth of a
    // second.
    c.attr("API_WAIT_BETWEEN_PING_MSEC", py::int_(100));
    c.attr("TEST_TUNNEL_CONNECTION_SEC", py::int_(5));
    c.attr("TRY_RECONNECTING_FOR_SEC", py::int_(120));
    c.attr("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", py::int_(6));
    c.attr("BURROWKIT_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC", py::int_(60));
    py::dict ports;
    ports["jupyter_lab"] = 9000;
    ports["mlflow"] = 5500;
    ports["sparkui"] = 4040;
    // A mapping proxy is only a view, so the dict beneath it could still be changed by whoever
    // holds it. Here that dict is a local that goes out of reach when the function returns, which
    // leaves the proxy as the way in.
    c.attr("EXT_SVC_DEFAULT_PORTS", tc::lookup("types", "MappingProxyType")(ports));
    c.attr("PLOT_HOST_PORT", py::int_(51000));
    // The same port as the "sparkui" entry of EXT_SVC_DEFAULT_PORTS; the two are separate values
    // and have to be kept equal by hand.
    c.attr("SPARKUI_PORT", py::int_(4040));
    c.attr("SPARK_DISTRIBUTED_DRIVER_PORT", py::int_(51100));
    c.attr("LOCK_DEFAULT_TIMEOUT_SEC", py::int_(3));
    c.attr("SHEETKIT_FILE_PREVIEW_TOP_ROWS", py::int_(500));
    c.attr("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS", py::int_(100));
    // 2 to the power of 20, the number of rows an .xlsx worksheet can hold. A header row counts
    // towards it, which leaves 1048575 rows for data.
    c.attr("MAX_EXCEL_ROWS", py::int_(1048576));
}

// Launching, starting and watching workers.
void add_workers(Catalogue& c) {
    c.attr("DEFAULT_CONTAINER_PROCESS_COUNT", py::int_(20));
    c.attr("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", py::int_(200));
    c.attr("LAUNCHING_NODE_PING_CHECK_MAX_COUNT", py::int_(200));
    // 200 pings at this spacing add up to 600 seconds, so changing either the count or the pause
    // changes the total wait.
    c.attr("LAUNCHING_NODE_PING_SLEEP_SEC", py::int_(3));
    c.attr("LAUNCHING_NODE_INITIAL_SLEEP_SEC", py::int_(30));
    c.attr("STARTING_NODE_INITIAL_SLEEP_SEC", py::int_(10));
    c.attr("STARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC", py::int_(3));
    c.attr("RESTARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC", py::int_(10));
    c.attr("RESETTING_NODE_CHECK_AFTER_SEC", py::int_(2));
    c.attr("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS", py::int_(120));
    // Ten times the 120 seconds after which connection issues start to be logged. The timeout has
    // to stay the larger of the two, or it would pass before anything was logged.
    c.attr("TIMEOUT_NODE_CONNECTION_SECS", py::int_(1200));
    c.attr("TRY_LAUNCH_DEFAULT_DISK_SIZE", py::int_(100));
    // A fraction, where 0.8 means 80 percent. The two warning levels below are on a scale of 100
    // instead, so 20.0 there means 20 percent.
    c.attr("DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER", py::float_(0.8));
    c.attr("LOW_DISK_WARNING_LEVEL_PERCENTAGE", py::float_(1.0));
    c.attr("LOW_MEMORY_WARNING_LEVEL_PERCENTAGE", py::float_(20.0));
    // With a limit of 10 failures, beats 60 seconds apart span about 600 seconds.
    c.attr("PROC_HEART_BEAT_SEC", py::int_(60));
    c.attr("PROC_HEART_BEAT_STOP_AFTER_FAILS", py::int_(10));
}

// The hosted service, its web pages and the SDK's reload intervals.
void add_hosted_service(Catalogue& c) {
    // The appended paths bring their own leading slash, so kVendorSite has to stay without a
    // trailing one or the addresses would hold a double slash.
    c.attr("CONTACT_US_PAGE_URL", py::str(std::string(kVendorSite) + "/contact/"));
    c.attr("SAAS_MANAGE_CLOUD_URL", py::str(std::string(kVendorSite) + "/manage-cloud/"));
    c.attr("SAAS_MANAGE_CLOUD_PREVIEW_URL", py::str(std::string(kVendorSite) + "/manage-cloud-preview/"));
    c.attr("SAAS_SERVICE_URL", py::str(kServiceUrl));
    c.attr("SAAS_SERVICE_PREVIEW_URL", py::str(kServicePreviewUrl));
    c.attr("SDK_RELOAD_ADDONS_SEC", py::int_(300));
    c.attr("SDK_RELOAD_WORKERS_SEC", py::int_(60));
    c.attr("SDK_RELOAD_MODEL_PREFIXES_SEC", py::int_(300));
    c.attr("SDK_RELOAD_MODEL_DEPLOYMENTS_SEC", py::int_(300));
    c.attr("SDK_RELOAD_CONNECTIONS_SEC", py::int_(60));
    c.attr("SDK_RELOAD_WORKER_SIZE_SEC", py::int_(300));
    c.attr("SDK_RELOAD_WORKER_IMAGE_SEC", py::int_(300));
    c.attr("TEST_SNIPPET_FUNC_NAME", py::str("test_snippet"));
    c.attr("GPT_API_TIMEOUT_SEC", py::int_(60));
    c.attr("GIT_PUSH_TIME_OUT_SECONDS", py::int_(10));
}

// Models: folders, states, algorithm catalogues, prediction calls and the tracking store.
void add_models(Catalogue& c, const py::object& home) {
    c.attr("MODELS_DIR", py::str("models"));
    c.attr("MODEL_EXPERIMENT_DIR", py::str("logs"));
    c.attr("MODEL_LOG_FILE", py::str("logs.log"));
    c.attr("FULL_MODEL_NAME", py::str("model"));
    c.attr("MODEL_CONF_JSON_FILE_NAME", py::str("model.json"));
    c.attr("MODEL_NOTEBOOK_NAME", py::str("notebook.ipynb"));
    c.attr("MODEL_STATE_BUILDING", py::str("Building"));
    c.attr("MODEL_STATE_COMPLETED", py::str("Completed"));
    c.attr("MODEL_BUILD_TIME_SERIES_FORECAST_HORIZON_DEFAULT_VALUE", py::int_(12));
    c.attr("MODEL_BUILD_DEFAULT_NUM_CLUSTERS", py::int_(4));
    // Each entry is a short code, " - " and a label. Codes are unique only within one list: "lr"
    // is linear regression here and logistic regression in the classification list.
    c.attr("MODEL_REGRESSION_ALGO_LIST", text_list({"lr - Linear Regression", "lasso - Lasso Regression", "ridge - Ridge Regression", "en - Elastic Net", "lar - Least Angle Regression", "llar - Lasso Least Angle Regression", "omp - Orthogonal Matching Pursuit", "br - Bayesian Ridge", "ard - Automatic Relevance Determination", "par - Passive Aggressive Regressor", "ransac - Random Sample Consensus", "tr - TheilSen Regressor", "huber - Huber Regressor", "kr - Kernel Ridge", "svm - Support Vector Regression", "knn - K Neighbors Regressor", "dt - Decision Tree Regressor", "rf - Random Forest Regressor", "et - Extra Trees Regressor", "ada - AdaBoost Regressor", "gbr - Gradient Boosting Regressor", "mlp - MLP Regressor", "xgboost - Extreme Gradient Boosting", "lightgbm - Light Gradient Boosting Machine", "catboost - CatBoost Regressor"}));
    // A label may contain the separator itself, as in "svm - SVM - Linear Kernel". Code that takes
    // an entry apart has to split at the first " - " only, which gives "svm" and "SVM - Linear
    // Kernel".
    c.attr("MODEL_CLASSIFICATION_ALGO_LIST", text_list({"lr - Logistic Regression", "knn - K Neighbors Classifier", "nb - Naive Bayes", "dt - Decision Tree Classifier", "svm - SVM - Linear Kernel", "rbfsvm - SVM - Radial Kernel", "gpc - Gaussian Process Classifier", "mlp - MLP Classifier", "ridge - Ridge Classifier", "rf - Random Forest Classifier", "qda - Quadratic Discriminant Analysis", "ada - Ada Boost Classifier", "gbc - Gradient Boosting Classifier", "lda - Linear Discriminant Analysis", "et - Extra Trees Classifier", "xgboost - Extreme Gradient Boosting", "lightgbm - Light Gradient Boosting Machine", "catboost - CatBoost Classifier"}));
    c.attr("MODEL_ANOMALY_DETECTION_ALGO_LIST", text_list({"abod - Angle-base Outlier Detection", "cluster - Clustering-Based Outlier", "cof - Connectivity-Based Outlier", "iforest - Isolation Forest", "histogram - Histogram-based Detection", "knn - K-Nearest Neighbors Detector", "lof - Local Outlier Factor", "svm - One-class SVM detector", "pca - Principal Component Analysis", "mcd - Minimum Covariance Determinant", "sod - Subspace Outlier Detection", "sos - Stochastic Outlier Selection"}));
    c.attr("MODEL_CLUSTERING_ALGO_LIST", text_list({"kmeans - K-Means Clustering", "ap - Affinity Propagation", "meanshift - Mean shift Clustering", "sc - Spectral Clustering", "hclust - Agglomerative Clustering", "dbscan - Density-Based Spt. Cls.", "optics - OPTICS Clustering", "birch - Birch Clustering", "kmodes - K-Modes Clustering"}));
    c.attr("MODEL_TIME_SERIES_ALGO_LIST", text_list({"naive - Naive Forecaster", "grand_means - Grand Means Forecaster", "snaive - Seasonal Naive Forecaster", "polytrend - Polynomial Trend Forecaster", "arima - ARIMA family of models (ARIMA, SARIMA, SARIMAX)", "auto_arima - Auto ARIMA", "exp_smooth - Exponential Smoothing", "croston - Croston Forecaster", "ets - ETS", "theta - Theta Forecaster", "tbats - TBATS", "bats - BATS", "prophet - Prophet Forecaster", "lr_cds_dt - Linear w/ Cond. Deseasonalize & Detrending", "en_cds_dt - Elastic Net w/ Cond. Deseasonalize & Detrending", "ridge_cds_dt - Ridge w/ Cond. Deseasonalize & Detrending", "lasso_cds_dt - Lasso w/ Cond. Deseasonalize & Detrending", "lar_cds_dt - Least Angular Regressor w/ Cond. Deseasonalize & Detrending", "llar_cds_dt - Lasso Least Angular Regressor w/ Cond. Deseasonalize & Detrending", "br_cds_dt - Bayesian Ridge w/ Cond. Deseasonalize & Deseasonalize & Detrending", "huber_cds_dt - Huber w/ Cond. Deseasonalize & Detrending", "par_cds_dt - Passive Aggressive w/ Cond. Deseasonalize & Detrending", "omp_cds_dt - Orthogonal Matching Pursuit w/ Cond. Deseasonalize & Detrending", "knn_cds_dt - K Neighbors w/ Cond. Deseasonalize & Detrending", "dt_cds_dt - Decision Tree w/ Cond. Deseasonalize & Detrending", "rf_cds_dt - Random Forest w/ Cond. Deseasonalize & Detrending", "et_cds_dt - Extra Trees w/ Cond. Deseasonalize & Detrending", "gbr_cds_dt - Gradient Boosting w/ Cond. Deseasonalize & Detrending", "ada_cds_dt - AdaBoost w/ Cond. Deseasonalize & Detrending", "lightgbm_cds_dt - Light Gradient Boosting w/ Cond. Deseasonalize & Detrending", "catboost_cds_dt - CatBoost w/ Cond. Deseasonalize & Detrending"}));
    c.attr("PREDICT_API_DEFAULT_BATCH_SIZE", py::int_(1000));
    c.attr("RETRY_API_FAILURE", py::int_(3));
    c.attr("PREDICT_API_COMPRESSION_ALGOS", text_list({"lz4", "zlib", "deflate", "gzip"}));
    // Equal to the default batch size above. As the name words it the bound is exclusive: a batch
    // of 1000 rows is not below it, one of 999 is.
    c.attr("DO_NOT_COMPRESS_IF_ROW_COUNT_LESS_THAN", py::int_(1000));
    c.attr("PREDICT_API_REQUEST_TIMEOUT_SEC", py::int_(10));
    // Held in a local because it is used twice: plain as MLFLOW_DEFAULT_DB, and quoted inside the
    // connection string.
    py::object mlflow_db = join({home, py::str("tarvena"), py::str("mlflow"), py::str("mlflow.db")});
    c.attr("MLFLOW_DEFAULT_DB", mlflow_db);
    // The file's path is quoted into the address, so a "?", "#" or "%" of the
    // home folder stays part of the path rather than starting a query or an
    // escape.
    py::object quoted = tc::lookup("urllib.parse", "quote")(mlflow_db, py::arg("safe") = "/");
    // The prefix ends in three slashes and an absolute POSIX path adds its own, so such an address
    // has four in a row.
    c.attr("MLFLOW_DEFAULT_CONN_STR", py::str("sqlite:///" + quoted.cast<std::string>()));
    c.attr("MLFLOW_DEFAULT_ARTIFACTS_DIR", join({home, py::str("tarvena"), py::str("mlflow"), py::str("mlruns")}));
}

// Sampling, cloud tokens, model uploads, exports and Spark executors.
void add_sampling_and_transfers(Catalogue& c) {
    c.attr("LIMIT_SAMPLE_SIZE", py::int_(1000));
    c.attr("LIMIT_SAMPLE_SIZE_CLOSENESS_THRESHOLD", py::int_(50));
    c.attr("LIMIT_SAMPLING_METHOD", py::str("TOP"));
    c.attr("SAMPLING_SIZE_INTERACTIVE_MEMORY_MULTIPLIER", py::float_(10.0));
    c.attr("SAMPLING_SQL_DB_API", py::str("DB_API"));
    c.attr("SAMPLING_SQL_SQL_ALCHEMY", py::str("SQL_ALCHEMY"));
    c.attr("SAMPLING_SIZE_DEFAULT_WORKER", py::int_(100000));
    c.attr("SAMPLING_SIZE_DEFAULT_APP", py::int_(10000));
    // 129600 seconds is 36 hours.
    c.attr("CLOUD_SECURITY_TOKEN_VALID_DURATION_SECS", py::int_(129600));
    c.attr("MODEL_UPLOAD_INITIAL_WAIT_SEC", py::int_(5));
    c.attr("MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", py::int_(2));
    c.attr("MODEL_UPLOAD_RETRY_COUNT", py::int_(3));
    c.attr("EXPORT_DATA_RELATIONAL_ROW_CHUNK_SIZE_DEFAULT", py::int_(100000));
    c.attr("SPARK_EXECUTOR_OVERHEAD", py::float_(0.1));
    // Spark takes the larger of the fraction and this minimum. A tenth of 2048 MB is about 205 MB,
    // so 384 applies; a tenth of 8192 MB is about 819 MB, so the fraction does. The two meet at
    // 3840 MB.
    c.attr("SPARK_EXECUTOR_OVERHEAD_MIN_MB", py::int_(384));
}

}  // namespace

// Runs once per module registration, and the order matters: the builder exists before the
// catalogue that refers to it, the groups fill table and class together, and only then is the
// class built and sealed.
void register_coredef(py::module_& m) {
    tc::ClassBuilder builder(m, "CoreDef");
    builder.doc("The catalogue of fixed values of tarvenacore, read through the class; none can be assigned.");
    Catalogue c(builder, "CoreDef");
    // Looked up once and passed on, so all local folders share one home even if the environment
    // changes later. When no home can be determined, expanduser returns "~" unchanged.
    py::object home = tc::module("os").attr("path").attr("expanduser")("~");
    add_release_and_local_folders(c, home);
    add_messages_and_services(c);
    add_workers(c);
    add_hosted_service(c);
    add_models(c, home);
    add_sampling_and_transfers(c);
    // Publishes the live table. Replacing an entry of _coredef_values changes what CoreDef returns
    // at the next read, though the class itself is sealed.
    m.attr("_coredef_values") = c.values();
    // Has to come last, since a constant can no longer be added to a sealed class. Sealing is what
    // stops assignment and deletion through the class, which the descriptors alone cannot refuse.
    tc::make_immutable(builder.build());
}

}  // namespace basekinds
