// WorkerSize and WorkerImage: read-only views of a worker type and a worker
// template, with their listing forms.
#include "labkeeper.hpp"

namespace labkeeper {
namespace {

// The header and the column list must name the same columns in the same order, since rows are
// built from the list while the header is fixed text. A new column needs an entry in both.
const char* const kSizeHeader = "name,cpu_cores,memory_gb,gpu_cores,default,distributed";
const std::vector<const char*> kSizeColumns = {"name", "cpu_cores", "memory_gb", "gpu_cores", "default",
                                               "distributed"};
const char* const kImageHeader = "url,order,version,min_client_v,recommended_client_v";
// These are property names of WorkerImage, not field names of the wrapped record: min_client_v,
// for example, is read there from min_app_version.
const std::vector<const char*> kImageColumns = {"url", "order", "version", "min_client_v", "recommended_client_v"};

// A property passing one field of the wrapped record through; `text` makes it
// a declared text (or None) value.
tc::Impl record_field(const char* record, const char* field, bool text = false) {
    // The lambda keeps the two pointers, not copies of the text, so both strings must outlive the
    // class; the literals passed below do.
    return [record, field, text](py::handle self) -> py::object {
        // Both lookups run on each read and nothing is cached here, so a field changed in the
        // wrapped record shows at the next read. For a size's name they are self._instance_type
        // and then its instance_type.
        py::object value = tc::attr(tc::attr(self, record), field);
        // The check is given the record's field name, not the property's: for url that is
        // instance_template_id.
        if (text) tc::check_exact(value, &PyUnicode_Type, field, true);
        return value;
    };
}

// The attribute name set here must match the record name given to record_field in register_views,
// as the properties find the record by it.
void size_init(py::handle self, py::handle instance_type) { self.attr("_instance_type") = instance_type; }
void image_init(py::handle self, py::handle instance_template) {
    self.attr("_instance_template") = instance_template;
}

}  // namespace

void register_views(py::module_& m) {
    {
        // Each class has its own block, so the builder of one is gone before the next begins.
        tc::ClassBuilder c(m, "WorkerSize");
        c.doc("A worker size: the read-only view of one worker type of a region.");
        c.attr("logger", tc::logger("SDK"));
        c.init({"instance_type"}, size_init, "A view over a CloudInstanceTypeDef (kept by reference).");
        c.property("name", record_field("_instance_type", "instance_type", true), nullptr, "The size's name.");
        // From here on the size's values pass through with whatever type the record holds; only
        // name is declared as text.
        c.property("cpu_cores", record_field("_instance_type", "cpu_cores"), nullptr, "CPU cores.");
        c.property("memory_gb", record_field("_instance_type", "memory_gb"), nullptr, "Memory in GB.");
        c.property("gpu_cores", record_field("_instance_type", "gpu_cores"), nullptr, "GPU cores.");
        c.property("default", record_field("_instance_type", "default"), nullptr, "Whether it is the default size.");
        c.property("distributed", record_field("_instance_type", "distributed"), nullptr,
                   "Whether it is a distributed size.");
        // The header is the same for every size, so self is ignored.
        c.method("get_csv_header", {}, [](py::handle) -> py::object { return py::str(kSizeHeader); },
                 "The CSV header of the size listing.");
        c.method("__str__", {}, [](py::handle self) -> py::object { return csv_row(self, kSizeColumns); },
                 "The size's CSV row.");
        c.method("__repr__", {},
                 [](py::handle self) -> py::object {
                     return display_form(self, kSizeHeader, kSizeColumns,
                                         "Header items do not match string items for WorkerSize. Will return a "
                                         "simpler representation.");
                 },
                 "One line per column: name, ': ' and value.");
        c.build();
    }
    {
        tc::ClassBuilder c(m, "WorkerImage");
        c.doc("A worker image: the read-only view of one worker template of a region.");
        c.attr("logger", tc::logger("SDK"));
        c.init({"instance_template"}, image_init, "A view over an InstanceTemplate (kept by reference).");
        // The record's instance_template_id serves as the URL and is checked to be text or None;
        // the image's other properties have no such check.
        c.property("url", record_field("_instance_template", "instance_template_id", true), nullptr,
                   "The image's URL.");
        c.property("order", record_field("_instance_template", "order"), nullptr, "Display order, or None.");
        c.property("version", record_field("_instance_template", "version"), nullptr, "Version, or None.");
        // This property and recommended_client_v rename their record fields, min_app_version and
        // rec_app_version.
        c.property("min_client_v", record_field("_instance_template", "min_app_version"), nullptr,
                   "Minimum client version, or None.");
        c.property("recommended_client_v", record_field("_instance_template", "rec_app_version"), nullptr,
                   "Recommended client version, or None.");
        c.method("get_csv_header", {}, [](py::handle) -> py::object { return py::str(kImageHeader); },
                 "The CSV header of the image listing.");
        c.method("__str__", {}, [](py::handle self) -> py::object { return csv_row(self, kImageColumns); },
                 "The image's CSV row.");
        c.method("__repr__", {},
                 [](py::handle self) -> py::object {
                     return display_form(self, kImageHeader, kImageColumns,
                                         "Header items do not match string items for WorkerImage. Will return a "
                                         "simpler representation.");
                 },
                 "One line per column: name, ': ' and value.");
        c.build();
    }
}

}  // namespace labkeeper
