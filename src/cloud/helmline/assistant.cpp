// gpt_get_code: the code assistant of the console's services API writes code
// for a request in words. The reply body is the code, taken as text.
#include "helmline.hpp"

namespace helmline {
namespace {

// The reply body as text: in the declared character set, else as UTF-8.
py::object reply_text(py::handle reply) {
    py::object content_type = tc::attr(tc::attr(reply, "headers"), "get")(py::str("Content-Type"), py::str(""));
    if (tc::lower(tc::to_text(content_type)).contains("charset=")) return tc::attr(reply, "text");
    return tc::attr(tc::attr(reply, "content"), "decode")(py::str("utf-8"), py::str("replace"));
}

py::object gpt_get_code(py::handle self, py::handle user_query, py::handle code_language, py::handle sample_data) {
    py::object url = tc::attr(self, "_get_services_api_url")(py::str("ml/gpt/"));
    Form form;
    form.add("user_query", user_query).add("code_language", code_language).add("sample_data", sample_data);
    py::object timeout = tc::attr(own("CoreDef"), "GPT_API_TIMEOUT_SEC");
    py::object reply = send(self, "post", url, form.pairs(), py::handle(), py::object(), py::handle(), timeout);
    // the failure text is the one the console client has always reported here
    if (!reply_ok(reply)) return py::make_tuple(py::none(), error_result(self, reply, "Could not create connection"));
    return py::make_tuple(reply_text(reply), success_result());
}

}  // namespace

void add_code_assistant(tc::ClassBuilder& c) {
    c.method("gpt_get_code",
             {{"user_query", tc::Str}, {"code_language", tc::Str, py::str("python")}, tc::opt("sample_data", tc::Str)},
             gpt_get_code, "(code or None, OPResult): code written by the console's code assistant.");
}

}  // namespace helmline
