// ModelConfParser: reads the keys of section "model" of a model configuration
// file (the host's INI reader with its default options: %-interpolation, case-
// insensitive keys, DEFAULT keys seen in every section), reports the required
// keys that are missing, and lists the local paths that make up the model.
#include "servingspec.hpp"

#include <initializer_list>

namespace servingspec {
namespace {

constexpr const char* kNoContent = "A local path with model conf or model conf content needs to passed";

// text.strip(c) for each character of `chars`, in order.
py::object strip_each(py::object text, std::initializer_list<const char*> chars) {
    // Each character is stripped once, in the order given, so the order matters: a space uncovered
    // by removing a quote stays when the space came earlier in the list.
    for (const char* c : chars) text = tc::attr(text, "strip")(py::str(c));
    return text;
}

// None, empty text and an empty list all count as empty, so a key that is absent and a key with no
// value are treated alike.
bool empty(py::handle v) { return v.is_none() || !tc::truthy(v); }

py::object split_commas(py::handle text) { return tc::attr(text, "split")(py::str(",")); }

// Works from the stored model_conf_path, so parser_init has to set that attribute before it calls
// this.
py::object root_path(py::handle self) {
    py::object folder = tc::lookup("posixpath", "dirname")(tc::attr(self, "model_conf_path"));
    tc::host_assert(tc::truthy(tc::lookup("os.path", "isdir")(folder)));
    return folder;
}

// An option set in DEFAULT counts as present, but the section itself must exist. A key that is
// present with an empty value gives empty text, not default_value.
py::object read_value(py::handle self, py::handle section, py::handle key, py::handle default_value) {
    py::object config = tc::attr(self, "config");
    if (!tc::truthy(tc::attr(config, "has_section")(section)) ||
        !tc::truthy(tc::attr(config, "has_option")(section, key))) {
        return py::reinterpret_borrow<py::object>(default_value);
    }
    // Interpolation happens in this call, so a literal percent sign in the file has to be written
    // as "%%"; a stray one raises an error.
    py::object value = tc::attr(config, "get")(section, key);
    // Spaces go first so that the quotes inside them are at the ends: a value held as "churn" in
    // double quotes comes back as the bare word churn.
    return strip_each(value, {" ", "\"", "'", "\n"});
}

// Fills the object in a fixed order: path, root folder, content, parsed keys, then the two lists.
// A failed check leaves through an exception, so later attributes are not set.
void parser_init(py::handle self, py::handle given_path, py::handle model_conf_content) {
    bool object_storage = tc::truthy(tc::attr(tc::lower(given_path), "startswith")(py::str("s3")));
    // a local file is a path of the user's (the one home-folder rule); an object key is kept as written
    py::object model_conf_path =
        object_storage ? py::reinterpret_borrow<py::object>(given_path) : tc::expand_home(given_path);
    // A local path must exist even when model_conf_content is given, because the root folder and
    // the artifact list are still derived from it.
    tc::host_assert(object_storage || tc::path_exists(model_conf_path));
    self.attr("config") = tc::lookup("configparser", "ConfigParser")();
    self.attr("model_conf_content") = model_conf_content;
    self.attr("model_conf_path") = model_conf_path;
    self.attr("model_root_dir") = tc::attr(self, "get_model_root_path")();
    // Given content wins and the file is then not opened; None or empty text makes the file the
    // source. The check below therefore also rejects an empty file.
    if (empty(model_conf_content)) self.attr("model_conf_content") = tc::read_regular_text_file(model_conf_path);
    py::object content = tc::attr(self, "model_conf_content");
    tc::host_assert(tc::truthy(content), kNoContent);
    tc::attr(tc::attr(self, "config"), "read_string")(content);

    py::object read = tc::attr(self, "_read");
    py::str model("model");
    self.attr("name") = read(model, "name");
    self.attr("desc") = read(model, "desc");
    // Both lists are set even when their keys are missing, so verify can take the length without
    // testing for None.
    self.attr("features_list") = py::list();
    self.attr("predicted_label_name") = read(model, "predicted_label_name");
    self.attr("contact") = read(model, "contact");
    self.attr("features_help_list") = py::list();
    self.attr("model_artifacts") = read(model, "model_artifacts");
    self.attr("model_artifacts_include_sub_dirs") = read(model, "model_artifacts_include_sub_dirs");
    self.attr("model_file") = read(model, "model_file");

    // This is the same list object as the attribute, so each append below shows up in
    // features_list.
    py::list features = tc::attr(self, "features_list");
    py::object features_text = read(model, "features");
    if (!empty(features_text)) {
        for (py::handle item : split_commas(features_text)) {
            // Cleans each piece by itself: "age, 'income'" becomes age and income. An empty piece
            // between two commas is kept as an empty name and counts towards the length compared
            // below.
            features.append(strip_each(py::reinterpret_borrow<py::object>(item), {" ", "\"", "'"}));
        }
    }
    py::object help_text = read(model, "features_help");
    if (!empty(help_text)) {
        py::list items = split_commas(help_text);
        // Help texts belong to features by position, so they are used only when the counts agree.
        // A comma inside one help text splits it in two and makes the counts differ.
        if (py::len(items) == py::len(features)) {
            py::list help = tc::attr(self, "features_help_list");
            for (py::handle item : items) {
                py::object text = py::reinterpret_borrow<py::object>(item);
                // One pass can leave characters that were hidden behind others. For a newline
                // followed by "Age" in double quotes, the first pass drops the closing quote and
                // then the newline, and the second drops the opening quote.
                for (int pass = 0; pass < 3; ++pass) text = strip_each(text, {" ", "\"", "'", "\n", "\t"});
                help.append(text);
            }
        } else {
            // A mismatch is not fatal: the message goes to stderr, features_help_list stays empty
            // and the object is still built.
            std::string line = "Error reading 'features_help' key in model .conf file. Number of help info (" +
                               std::to_string(py::len(items)) + ") does not match number of items in 'features' (" +
                               std::to_string(py::len(features)) + "). Feature help will be ignored";
            tc::print_stderr(py::make_tuple(py::str(line)));
        }
    }
}

// Collects all the missing keys instead of stopping at the first, and raises nothing for them. The
// contact, artifact and help keys are not checked, so they are optional.
py::object verify(py::handle self) {
    std::string out;
    if (empty(tc::attr(self, "name"))) out += "'name' key (model name) is missing.\n";
    if (empty(tc::attr(self, "desc"))) out += "'desc' key (model description) is missing.\n";
    if (py::len(tc::attr(self, "features_list")) == 0) {
        out += "'features' key with a list of features separated by comma (,) is missing.\n";
    }
    if (empty(tc::attr(self, "predicted_label_name"))) out += "'predicted_label_name' key is missing.\n";
    if (empty(tc::attr(self, "model_file"))) out += "'model_file' key needs to be defined.\n";
    return py::str(out);
}

// Builds the list in order and adds the configuration file and the model file only if the same
// path text is not there yet.
py::object artifact_list(py::handle self) {
    py::object conf_path = tc::attr(self, "model_conf_path");
    py::object root = tc::attr(self, "model_root_dir");
    tc::host_assert(!empty(conf_path));
    tc::host_assert(!empty(root));
    py::object full_path = tc::attr(tc::module("tarvenacore.servingspec").attr("LocalFile"), "get_full_path");
    py::list out;
    py::object artifacts = tc::attr(self, "model_artifacts");
    if (!empty(artifacts)) {
        // A lone "*" stands for the whole root folder as one entry. The result is then the root,
        // the configuration file and the model file, since the last two differ in text from the
        // root.
        if (artifacts.equal(py::str("*"))) {
            out.append(root);
        } else {
            for (py::handle item : split_commas(artifacts)) {
                py::object name = tc::attr(tc::attr(item, "strip")(), "replace")(py::str("*"), py::str(""));
                out.append(full_path(name, root));
            }
        }
    }
    if (!out.contains(conf_path)) out.append(conf_path);
    py::object model_file = tc::attr(self, "model_file");
    // verify only reports a missing model_file, but here it stops the call, as there is no
    // complete list without it.
    tc::host_assert(!empty(model_file));
    py::object model_path = full_path(model_file, root);
    if (!out.contains(model_path)) out.append(model_path);
    return out;
}

}  // namespace

void register_parser(py::module_& m) {
    tc::ClassBuilder c(m, "ModelConfParser");
    c.doc("The model configuration file beside a model (INI, section 'model'): its keys, the required keys "
          "that are missing, and the local paths of the model's artifacts.");
    c.init({{"model_conf_path", tc::Str}, tc::opt("model_conf_content", tc::Str)}, parser_init,
           "Parses the file at model_conf_path, or model_conf_content when it is given and not empty.");
    c.method("verify_model_conf", {}, verify,
             "One line per required key that is missing or empty; empty text when the file is complete.");
    // parser_init calls this method and _read by these names through self, so a rename has to be
    // made in both places.
    c.method("get_model_root_path", {}, root_path, "The folder part of model_conf_path (it must exist).");
    c.method("get_model_artifact_list", {}, artifact_list,
             "Local paths of the artifacts (in file order), the configuration file and the model file.");
    c.method("_read", {{"section", tc::Str}, {"key", tc::Str}, tc::opt("default_value")}, read_value,
             "The cleaned value of section/key, or default_value when the section or the key is missing.");
    c.build();
}

}  // namespace servingspec
