// The model host client: model host addresses (ModelHostUrlInfo,
// ModelHostUrlResolver), failed replies as results (ApiErrorConverter) and the
// client itself (ModelHostClient: request headers, metadata read, upload).
#pragma once

#include "common.hpp"

namespace servingline {

// Python name of this module.
constexpr const char* kModule = "tarvenacore.servingline";

// Seconds one model host request may wait to connect and for each piece of
// its reply.
constexpr int kRequestTimeoutSec = 5;

// A name of this module, read at the moment of the call (also while it
// loads), so tests may replace the collaborators bound at load.
py::object own(const char* name);

// OPResult(error=True, msg=..., ...) with the given keywords.
py::object error_result(py::handle msg, py::handle details = py::handle(), bool exc_info = false);

// Classes of the module, in load order.
void register_url_info(py::module_& m);   // ModelHostUrlInfo (urls.cpp)
void register_resolver(py::module_& m);   // ModelHostUrlResolver (urls.cpp)
void register_converter(py::module_& m);  // ApiErrorConverter (errors.cpp)
void register_form(py::module_& m);       // _StreamedForm (form.cpp)
void register_client(py::module_& m);     // ModelHostClient (client.cpp)

// Members of ModelHostClient by concern, in class order.
void add_upload(tc::ClassBuilder& c);  // upload_model_files, _create_uploading_files_dict (upload.cpp)

}  // namespace servingline
