#include "basekinds.hpp"

TC_MODULE(basekinds, m) {
    m.doc() = "Core definitions of tarvenacore: OPResult, CoreDef and the system's enumerations.";
    // Definition order is part of the contract: each class may rest on the ones before it.
    basekinds::register_coredef(m);        // CoreDef
    basekinds::register_err(m);            // Err
    basekinds::register_core_type(m);      // TRVCoreType
    basekinds::register_engines(m);        // TRVEng
    basekinds::register_function(m);       // TRVFunction
    basekinds::register_connections(m);    // TRVConn, TRVConnNames, TRVConnIcons
    basekinds::register_opresult(m);       // OPResultErrorCode, OPResult
    basekinds::register_addresses(m);      // ResourceAddress, AWSResourceAddress
    basekinds::register_files(m);          // TRVDocsPageUrl, TRVFileType
    basekinds::register_deserializer(m);   // TrvDeserializer
    basekinds::register_models(m);         // ModelType, ModelAlgorithm
}
