#include "servingkit.hpp"

TC_MODULE(servingkit, m) {
    m.doc() = "The models facade: deploy a model folder and get model API session tokens on the current "
              "region, load model configurations, build MLflow signatures of a data frame.";
    // mlflow is loaded by the operations that use it, so the module loads
    // without it.
    tc::import_names(m, {
        {"tarvenacore.api_def", "ModelConfig"},
        {"tarvenacore.zonekeeper", "regions"},
        {"tarvenacore.util", "JsonLoader"},
    });
    servingkit::register_models(m);  // models
}
