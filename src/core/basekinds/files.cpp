// TRVDocsPageUrl and TRVFileType: documentation pages and data file types;
// and the package's file reader and home-folder rule for its pure-source modules.
#include "basekinds.hpp"

namespace basekinds {
namespace {

constexpr const char* kDocsSite = "https://docs.tarvena.ai";

// Only the end of the path is compared, byte for byte, so "a.csv.part" gives PART and "data.CSV"
// gives None. The file itself is not opened here.
py::object from_path(py::handle path) {
    std::string_view text = tc::utf8(path);
    static constexpr std::pair<const char*, const char*> kEndings[] = {
        {".csv", "CSV"}, {".part", "PART"}, {".parquet", "PARQUET"}};
    for (const auto& [ending, member] : kEndings) {
        std::string_view e(ending);
        // The size test must come first: for a path shorter than the ending the unsigned
        // subtraction would wrap round and substr would throw std::out_of_range.
        if (text.size() >= e.size() && text.substr(text.size() - e.size()) == e) {
            return tc::lookup("tarvenacore.basekinds", "TRVFileType").attr(member);
        }
    }
    return py::none();
}

}  // namespace

void register_files(py::module_& m) {
    tc::ClassBuilder docs(m, "TRVDocsPageUrl");
    docs.doc("Addresses of the documentation pages.");
    docs.attr("BASE_URL", py::str(kDocsSite));
    docs.attr("DISPLAY_TUTORIAL_IN_BROWSER", py::bool_(true));
    // One operand has to be a std::string, as two C strings cannot be joined with +.
    docs.attr("TUTORIAL", py::str(std::string(kDocsSite) + "/tutorial/start/"));
    docs.attr("TUTORIAL_DEV", py::str("http://127.0.0.1:8000/tutorial/start/"));
    docs.build();

    // Every member name in kEndings has to be listed here as well, because from_path fetches the
    // member by that name when it is called.
    tc::ClassBuilder types = tc::str_enum(m, "TRVFileType", {"CSV", "PART", "PARQUET"});
    types.doc("Data file types told apart by file-name ending.");
    types.staticmethod("from_path", {{"path", tc::Str}}, from_path,
                       "The file type of a path by its ending (case counts), or None.");
    types.build();

    tc::def_function(m, "_read_text_file", {"path", tc::opt("encoding", tc::Str)},
                     [](py::handle path, py::handle encoding) -> py::object {
                         // The string owns a null-terminated copy that outlives the call below.
                         // None is passed on as a null pointer, which keeps it distinct from an
                         // empty encoding name.
                         std::string enc = encoding.is_none() ? std::string() : std::string(tc::utf8(encoding));
                         return tc::read_regular_text_file(path, encoding.is_none() ? nullptr : enc.c_str());
                     },
                     "The whole text of the file at `path`, read as open(path, encoding=encoding).read() reads "
                     "it, but only when it is a regular file (links followed; OSError \"Not a regular file\" "
                     "naming it otherwise, never waiting on a pipe) of at most 64 MiB.");
    tc::def_function(m, "_expand_home", {"path"},
                     [](py::handle path) -> py::object { return tc::expand_home(path); },
                     "The local path a user gave, \"~\" alone or a leading \"~/\" replaced by the home folder; "
                     "\"~name\" (another user's home folder, never looked up) and a \"~\" further on stay as "
                     "written.");
}

}  // namespace basekinds
