// Instance families, the instance-type record and the instance catalogue.
//
// CloudInstances holds the built-in catalogue: 69 rows of 11 values
// (`instance_type_def_list`) that its class hook `static_init` turns into
// CloudInstanceTypeDef records (`instance_type_list`) once, when the class is
// created. The look-ups hand out the catalogue's own records.
#include "skyatlas.hpp"

#include <string>

namespace skyatlas {
namespace {

// Family lists of the catalogue rows.
enum FamilyList { kPopGen, kGen, kMem, kPopAcc, kAcc };

// One named set of region codes. A Row refers to it by its letter, and region_list turns the match
// into a Python list, so a new letter needs an entry here before a row may use it.
struct RegionList {
    char letter;
    std::vector<const char*> codes;
};

// Region lists of the catalogue rows, in the order written ("us-west-2"
// appears twice in list H, as written).
const RegionList kRegionLists[] = {
    {'A', {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2", "eu-west-3", "sa-east-1", "eu-north-1", "eu-south-1", "ap-east-1"}},
    {'B', {"us-east-1", "us-east-2", "us-west-2", "ap-southeast-1", "ap-northeast-1", "eu-central-1", "eu-west-1"}},
    {'C', {"us-east-1", "us-east-2", "us-west-2", "af-south-1", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "eu-central-1", "eu-west-1", "eu-south-1", "eu-west-3", "eu-north-1"}},
    {'D', {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-west-1", "eu-west-2", "eu-west-3", "sa-east-1"}},
    {'E', {"us-east-1", "ap-south-1", "ap-southeast-1", "ap-northeast-1", "eu-central-1", "eu-west-1", "us-west-2", "ca-central-1"}},
    {'F', {"us-east-1", "us-east-2", "us-west-2", "ap-southeast-1", "ap-northeast-1", "eu-central-1", "eu-west-1", "ca-central-1"}},
    {'G', {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2", "eu-west-3", "sa-east-1"}},
    {'H', {"us-east-1", "us-west-2", "eu-west-1", "ca-central-1", "eu-central-1", "us-west-1", "us-west-2", "ap-northeast-1", "ap-south-1"}},
    {'I', {"us-east-1", "us-east-2", "us-west-2", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2"}},
    {'J', {"us-east-1", "us-west-2", "ap-northeast-1"}},
    {'K', {"us-east-1", "us-east-2", "us-west-2", "ap-northeast-2", "ap-northeast-1", "eu-central-1", "eu-west-1"}},
};

// One catalogue row. Numbers are written as in the table: with a decimal
// point a float, without one an int. '-' is an empty region list.
struct Row {
    // The first of 11 values whose order build_rows copies into a Python list. build_catalogue
    // reads that list by position, 0 for cloud up to 10 for discount, so moving or adding a value
    // means changing both functions together.
    const char* cloud;
    const char* instance_type;
    const char* power;
    const char* cpu_cores;
    const char* memory_gb;
    const char* gpu_cores;
    // Kept as text because a row may name several disks, as in "2x300". A nullptr becomes None in
    // the table and in the record.
    const char* local_ssd;  // nullptr: no local disk
    const char* network;
    FamilyList families;
    // Key into kRegionLists. A letter with no entry there, '-' among them, yields an empty list,
    // which filter_types takes as no regional limit.
    char regions;
    const char* discount;
};

// Row order is visible to callers: find_type returns the first match and filter_types keeps this
// order. default_local_instance_type and default_instance_type_def also depend on the rows
// local.container, t3.micro and g4dn.xlarge being present under those names.
const Row kRows[] = {
    {"AWS", "t3.micro", "0.1", "2", "1", "0", nullptr, "~5", kPopGen, '-', "0.0"},  // 1
    {"AWS", "m5.large", "1", "2", "8", "0", nullptr, "~10", kPopGen, '-', "0.0"},  // 2
    {"AWS", "m5.xlarge", "2", "4", "16", "0", nullptr, "~10", kGen, '-', "25"},  // 3
    {"AWS", "m5.2xlarge", "4", "8", "32", "0", nullptr, "~10", kGen, '-', "37.5"},  // 4
    {"AWS", "m5.4xlarge", "8", "16", "64", "0", nullptr, "~10", kGen, '-', "51.13"},  // 5
    {"AWS", "m5.8xlarge", "16", "32", "128", "0", nullptr, "10", kGen, '-', "68.75"},  // 6
    {"AWS", "m5.12xlarge", "24", "48", "192", "0", nullptr, "10", kGen, '-', "73.96"},  // 7
    {"AWS", "m5.16xlarge", "32", "64", "256", "0", nullptr, "10", kGen, '-', "76.56"},  // 8
    {"AWS", "m5.24xlarge", "48", "96", "384", "0", nullptr, "20", kGen, '-', "79.17"},  // 9
    {"AWS", "m5.metal", "48", "96", "384", "0", nullptr, "25", kGen, '-', "79.17"},  // 10
    {"AWS", "m6i.large", "1", "2", "8", "0", nullptr, "~13", kPopGen, 'A', "0.0"},  // 11
    {"AWS", "m6i.xlarge", "2", "4", "16", "0", nullptr, "~13", kGen, 'A', "25"},  // 12
    {"AWS", "m6i.2xlarge", "4", "8", "32", "0", nullptr, "~13", kGen, 'A', "37.5"},  // 13
    {"AWS", "m6i.4xlarge", "8", "16", "64", "0", nullptr, "~13", kGen, 'A', "53.13"},  // 14
    {"AWS", "m6i.8xlarge", "16", "32", "128", "0", nullptr, "12.5", kGen, 'A', "68.75"},  // 15
    {"AWS", "m6i.12xlarge", "24", "48", "192", "0", nullptr, "19", kGen, 'A', "73.96"},  // 16
    {"AWS", "m6i.16xlarge", "32", "64", "256", "0", nullptr, "25", kGen, 'A', "76.56"},  // 17
    {"AWS", "m6i.24xlarge", "48", "96", "384", "0", nullptr, "37.5", kGen, 'A', "79.17"},  // 18
    {"AWS", "m6i.32xlarge", "64", "128", "512", "0", nullptr, "50", kGen, 'A', "82.42"},  // 19
    {"AWS", "m6i.metal", "64", "128", "512", "0", nullptr, "50", kGen, 'A', "82.42"},  // 20
    {"AWS", "m5d.large", "1.1", "2", "8", "0", "75", "~10", kGen, '-', "15.04"},  // 21
    {"AWS", "m5d.xlarge", "2.3", "4", "16", "0", "150", "~10", kGen, '-', "36.28"},  // 22
    {"AWS", "m5d.2xlarge", "4.7", "8", "32", "0", "300", "~10", kGen, '-', "46.9"},  // 23
    {"AWS", "m5d.4xlarge", "9.4", "16", "64", "0", "2x300", "~10", kGen, '-', "60.18"},  // 24
    {"AWS", "m5d.8xlarge", "18.8", "32", "128", "0", "2x600", "10", kGen, '-', "73.45"},  // 25
    {"AWS", "m5d.12xlarge", "28.2", "48", "192", "0", "2x900", "10", kGen, '-', "77.88"},  // 26
    {"AWS", "m5d.16xlarge", "37.6", "64", "256", "0", "4x600", "20", kGen, '-', "80.09"},  // 27
    {"AWS", "m5d.24xlarge", "56.5", "96", "384", "0", "4x900", "25", kGen, '-', "82.3"},  // 28
    {"AWS", "m5d.metal", "56.5", "96", "384", "0", "4x900", "25", kGen, '-', "82.3"},  // 29
    {"AWS", "m5dn.large", "1.4", "2", "8", "0", "75", "~25", kPopGen, 'B', "29.41"},  // 30
    {"AWS", "m5dn.xlarge", "2.8", "4", "16", "0", "150", "~25", kPopGen, 'B', "47.06"},  // 31
    {"AWS", "m5dn.2xlarge", "5.6", "8", "32", "0", "300", "~25", kPopGen, 'B', "55.88"},  // 32
    {"AWS", "m5dn.4xlarge", "11.3", "16", "64", "0", "2x300", "~25", kPopGen, 'B', "66.91"},  // 33
    {"AWS", "m5dn.8xlarge", "22.6", "32", "128", "0", "2x600", "25", kPopGen, 'B', "77.94"},  // 34
    {"AWS", "m5dn.12xlarge", "34", "48", "192", "0", "2x900", "50", kGen, 'B', "81.62"},  // 35
    {"AWS", "m5dn.16xlarge", "45.3", "64", "256", "0", "4x600", "75", kGen, 'B', "83.46"},  // 36
    {"AWS", "m5dn.24xlarge", "68", "96", "384", "0", "4x900", "100", kGen, 'B', "83.46"},  // 37
    {"AWS", "m5dn.metal", "68", "96", "384", "0", "4x900", "100", kGen, 'B', "83.46"},  // 38
    {"AWS", "r5dn.24xlarge", "83.5", "96", "768", "0", "4x900", "100", kMem, 'C', "85.03"},  // 39
    {"AWS", "r5dn.metal", "83.5", "96", "768", "0", "4x900", "100", kMem, 'C', "85.03"},  // 40
    {"AWS", "r6i.24xlarge", "63", "96", "768", "0", nullptr, "37.5", kMem, 'D', "82.14"},  // 41
    {"AWS", "r6i.metal", "84", "128", "1024", "0", nullptr, "50", kMem, 'D', "85.12"},  // 42
    {"AWS", "r6i.32xlarge", "84", "128", "1024", "0", nullptr, "50", kMem, 'D', "85.12"},  // 43
    {"AWS", "x2idn.32xlarge", "138.9", "128", "2048", "0", "2x1900", "100", kMem, 'E', "86.5"},  // 44
    {"AWS", "x2iedn.32xlarge", "277.8", "128", "4096", "0", "2x1900", "100", kMem, 'F', "87.85"},  // 45
    {"AWS", "g4dn.xlarge", "5.4", "4", "16", "1", "125", "~25", kPopAcc, 'G', "31.56"},  // 46
    {"AWS", "g4dn.2xlarge", "7.8", "8", "32", "1", "225", "~25", kPopAcc, 'G', "36.17"},  // 47
    {"AWS", "g4dn.4xlarge", "12.5", "16", "64", "1", "225", "~25", kPopAcc, 'G', "50.17"},  // 48
    {"AWS", "g4dn.8xlarge", "22.6", "32", "128", "1", "900", "50", kPopAcc, 'G', "66.91"},  // 49
    {"AWS", "g4dn.12xlarge", "40.7", "48", "192", "4", "900", "50", kAcc, 'G', "78.53"},  // 50
    {"AWS", "g4dn.16xlarge", "45.3", "64", "256", "1", "900", "50", kAcc, 'G', "77.94"},  // 51
    {"AWS", "g4dn.metal", "81.5", "96", "384", "8", "2x900", "100", kAcc, 'G', "86.2"},  // 52
    {"AWS", "g5.xlarge", "10.4", "4", "16", "1", "250", "~10", kPopAcc, 'H', "40.36"},  // 53
    {"AWS", "g5.2xlarge", "12.6", "8", "32", "1", "450", "~10", kPopAcc, 'H', "45.54"},  // 54
    {"AWS", "g5.4xlarge", "16.9", "16", "64", "1", "600", "~25", kPopAcc, 'H', "55.67"},  // 55
    {"AWS", "g5.8xlarge", "25.5", "32", "128", "1", "900", "25", kPopAcc, 'H', "65.69"},  // 56
    {"AWS", "g5.12xlarge", "59", "48", "192", "4", "3800", "40", kPopAcc, 'H', "80.96"},  // 57
    {"AWS", "g5.16xlarge", "42.6", "64", "256", "1", "1900", "25", kAcc, 'H', "76.56"},  // 58
    {"AWS", "g5.24xlarge", "84.8", "96", "384", "4", "3800", "50", kAcc, 'H', "85.27"},  // 59
    {"AWS", "g5.48xlarge", "169.6", "192", "768", "8", "2x3800", "100", kAcc, 'H', "87.48"},  // 60
    {"AWS", "p3.2xlarge", "31.8", "8", "61", "1", nullptr, "~10", kAcc, 'I', "72.55"},  // 61
    {"AWS", "p3.8xlarge", "127.5", "32", "244", "4", nullptr, "10", kAcc, 'I', "85.29"},  // 62
    {"AWS", "p3.16xlarge", "255", "64", "488", "8", nullptr, "25", kAcc, 'I', "87.75"},  // 63
    {"AWS", "p3dn.24xlarge", "325.1", "96", "768", "8", "2x900", "100", kAcc, 'J', "87.7"},  // 64
    {"AWS", "p4d.24xlarge", "341.3", "96", "1152", "8", "8x1000", "400", kAcc, 'K', "87.92"},  // 65
    {"local", "local.container", "1", "4", "8", "0", nullptr, "10", kPopGen, '-', "0.0"},  // 66
    {"AWS", "t3.small", "0.2", "2", "2", "0", nullptr, "~5", kPopGen, '-', "0.0"},  // 67
    {"AWS", "t3.medium", "0.4", "2", "4", "0", nullptr, "~5", kPopGen, '-', "0.0"},  // 68
    {"AWS", "t3.large", "0.8", "2", "8", "0", nullptr, "~5", kPopGen, '-', "0.0"},  // 69
};

// The decimal point alone picks the Python type: "0.0" becomes the float 0.0, while "25" becomes
// the int 25. The difference lasts only in instance_type_def_list, since build_catalogue passes
// the figures through real, which makes 25 into 25.0. Text that does not start as a number makes
// std::stod or std::stol throw.
py::object number(const char* text) {
    std::string s(text);
    if (s.find('.') != std::string::npos) return py::float_(std::stod(s));
    return py::int_(std::stol(s));
}

// Expands the short code of a row into enum members. A type may sit in two families: m5.large has
// kPopGen and so gets POPULAR and GENERAL_PURPOSE, and filter_types finds it under either. A new
// list is made on each call, so rows with the same code do not share one.
py::list family_list(py::handle families, FamilyList which) {
    auto member = [&](const char* name) { return tc::attr(families, name); };
    py::list out;
    switch (which) {
        case kPopGen: out.append(member("POPULAR")); out.append(member("GENERAL_PURPOSE")); break;
        case kGen: out.append(member("GENERAL_PURPOSE")); break;
        case kMem: out.append(member("MEMORY_OPTIMIZED")); break;
        case kPopAcc: out.append(member("POPULAR")); out.append(member("ACCELERATED_COMPUTING")); break;
        case kAcc: out.append(member("ACCELERATED_COMPUTING")); break;
    }
    return out;
}

// Copies the codes for a letter in written order, repeats included. A repeat does no harm to
// filter_types, which only asks whether a region is in the list. Like family_list, it builds a new
// list for each row.
py::list region_list(char letter) {
    py::list out;
    for (const RegionList& l : kRegionLists) {
        if (l.letter != letter) continue;
        for (const char* code : l.codes) out.append(py::str(code));
    }
    return out;
}

// The catalogue table: each row holds its own family and region lists.
py::list build_rows(py::handle families) {
    py::list rows;
    for (const Row& r : kRows) {
        // Both arms are wrapped as py::object because the conditional needs one common type for
        // the text and None.
        py::object ssd = r.local_ssd ? py::object(py::str(r.local_ssd)) : py::object(py::none());
        py::list row;
        // The appends from here to the discount fix the positions that build_catalogue reads back
        // with item.
        row.append(py::str(r.cloud));
        row.append(py::str(r.instance_type));
        row.append(number(r.power));
        row.append(number(r.cpu_cores));
        row.append(number(r.memory_gb));
        row.append(number(r.gpu_cores));
        row.append(ssd);
        row.append(py::str(r.network));
        row.append(family_list(families, r.families));
        row.append(region_list(r.regions));
        row.append(number(r.discount));
        rows.append(row);
    }
    return rows;
}

// float(v) for a number (anything with __float__ or __index__); TypeError
// for anything else, text included.
py::object real(py::handle v) {
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a proper value, so the error flag
    // has to be asked as well. An int is accepted, and so is a bool, which is an int in Python:
    // True gives 1.0.
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
}

bool starts_with(py::handle text, const char* prefix) {
    py::str p(prefix);
    // The bounds 0 and PY_SSIZE_T_MAX cover the whole text, and the last argument -1 asks for a
    // match at the start, where 1 would ask for the end. The result is 1, 0 or, with a Python
    // error set, -1. Case counts, so build_catalogue lower-cases the text first.
    int r = PyUnicode_Tailmatch(text.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// PySequence_GetItem hands back a new reference, which is why the result is stolen and not
// borrowed; borrowing would leak one reference per value read. A row that is too short raises
// IndexError here, which ends the build before the old catalogue is replaced.
py::object item(py::handle row, Py_ssize_t i) {
    PyObject* v = PySequence_GetItem(row.ptr(), i);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// The catalogue class at call time.
py::object catalogue() { return tc::lookup(kModule, "CloudInstances"); }

// Makes a record that carries a cloud and type name but no real figures: the numbers are 0.0,
// local_ssd and network are None and the region list is empty. GENERAL_PURPOSE is its one family.
// Each call makes a new record with new lists, so a caller may fill one in without touching
// another or the catalogue.
py::object empty_type_def(const char* cloud, const char* instance_type) {
    py::list families;
    families.append(tc::attr(tc::lookup(kModule, "CloudInstanceFamily"), "GENERAL_PURPOSE"));
    return tc::lookup(kModule, "CloudInstanceTypeDef")(py::str(cloud), py::str(instance_type), 0.0, 0.0, 0.0, 0.0, py::none(),
                                       py::none(), families, py::list(), 0.0);
}

// ---- CloudInstanceFamily ----------------------------------------------------

py::object families_to_list(py::handle cls) {
    // Works from the bookkeeping that Python's enum keeps on the class. _member_names_ gives the
    // order and leaves out aliases, while _member_map_ turns each name into its member, so a
    // second name for an existing value would not produce a repeated entry.
    py::dict members = tc::attr(cls, "_member_map_");
    py::list out;
    for (py::handle name : tc::attr(cls, "_member_names_")) out.append(members[name]);
    return out;
}

void register_family(py::module_& m) {
    // A borrowed reference, because PyUnicode_Type is a static object that this code does not own.
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    // The text type has to stand before Enum among the bases, as Python's enum requires of a
    // mixed-in data type. It makes each member a string too, so a plain "General Purpose" equals
    // GENERAL_PURPOSE and works as the family given to filter_types. Enum is read from the module,
    // so the imports must have run by now.
    tc::ClassBuilder b(m, "CloudInstanceFamily", py::make_tuple(str_type, m.attr("Enum")), tc::enum_meta());
    b.attr("POPULAR", py::str("Popular"));
    b.attr("GENERAL_PURPOSE", py::str("General Purpose"));
    b.attr("MEMORY_OPTIMIZED", py::str("Memory Optimized"));
    b.attr("ACCELERATED_COMPUTING", py::str("Accelerated Computing"));
    b.classmethod("to_list", {}, families_to_list, "Every family, in declaration order.");
    b.build();
}

// ---- CloudInstanceTypeDef ---------------------------------------------------

// The record's figures are converted to float before its text and list fields
// are tested, so those fields' types are tested here rather than declared:
// a wrong figure is reported first, whatever the other fields hold.
void type_def_init(py::handle self, py::handle cloud, py::handle instance_type, py::handle power_in,
                   py::handle cpu_cores_in, py::handle memory_gb_in, py::handle gpu_cores_in, py::handle local_ssd,
                   py::handle network, py::handle instance_family_list, py::handle available_regions,
                   py::handle discount_in, py::handle development_instance, py::handle is_default,
                   py::handle distributed) {
    // The five conversions finish before self gets its first attribute, and so do the type checks
    // below. A rejected argument therefore leaves no half-filled record.
    py::object power = real(power_in);
    py::object cpu_cores = real(cpu_cores_in);
    py::object memory_gb = real(memory_gb_in);
    py::object gpu_cores = real(gpu_cores_in);
    py::object discount = real(discount_in);
    tc::check_exact(cloud, &PyUnicode_Type, "cloud");
    tc::check_exact(instance_type, &PyUnicode_Type, "instance_type");
    // The extra true lets None through here and for network. Catalogue rows without a local disk
    // need the first, and the placeholders from empty_type_def need both.
    tc::check_exact(local_ssd, &PyUnicode_Type, "local_ssd", true);
    tc::check_exact(network, &PyUnicode_Type, "network", true);
    tc::check_exact(instance_family_list, &PyList_Type, "instance_family_list");
    tc::check_exact(available_regions, &PyList_Type, "available_regions");
    self.attr("cloud") = cloud;
    self.attr("instance_type") = instance_type;
    self.attr("power") = power;
    self.attr("cpu_cores") = cpu_cores;
    self.attr("memory_gb") = memory_gb;
    self.attr("gpu_cores") = gpu_cores;
    self.attr("local_ssd") = local_ssd;
    self.attr("network") = network;
    // The caller's list is stored itself, not a copy, and the same holds for available_regions.
    // For a catalogue record these are the lists inside its table row, so changing them in place
    // also changes the row, and a later rebuild picks the change up.
    self.attr("instance_family_list") = instance_family_list;
    self.attr("available_regions") = available_regions;
    self.attr("discount") = discount;
    self.attr("development_instance") = development_instance;
    // The Python attribute is called default, a reserved word in C++, hence the other parameter
    // name.
    self.attr("default") = is_default;
    self.attr("distributed") = distributed;
}

py::object type_def_text(py::handle self) { return tc::attr(self, "instance_type"); }

// Only the names match the catalogue's m5.large row. The figures are zero here, so use find when
// the real ones are needed.
py::object empty_aws() { return empty_type_def("AWS", "m5.large"); }

// The built-in table has no k8s row, so looking this pair up with find fails there. The record
// stands on its own.
py::object empty_k8s() { return empty_type_def("k8s", "Medium"); }

void register_type_def(py::module_& m) {
    // One size of machine a worker can run on: an EC2 instance type, the local
    // worker container or a worker size offered by a cluster console. The class
    // carries no docstring.
    tc::ClassBuilder c(m, "CloudInstanceTypeDef");
    // The figures, texts and lists carry no declared type, which leaves their testing and its
    // order to type_def_init. The three flags default to False; build_catalogue passes only
    // development_instance, so default and distributed stay False on the records it makes.
    c.init({"cloud", "instance_type", "power", "cpu_cores", "memory_gb", "gpu_cores", "local_ssd", "network",
            "instance_family_list", "available_regions", "discount", tc::Param("development_instance", py::bool_(false)),
            tc::Param("default", py::bool_(false)), tc::Param("distributed", py::bool_(false))},
           type_def_init);
    c.method("__str__", {}, type_def_text);
    c.staticmethod("get_empty_aws", {}, empty_aws, "A new placeholder record for an AWS node whose type is not known yet.");
    c.staticmethod("get_empty_k8s", {}, empty_k8s,
                   "A new placeholder record for a cluster node whose size is not known yet.");
    c.build();
}

// ---- static_init and CloudInstances -----------------------------------------

// Class decorator: calls the class's own static_init when it has a true one.
py::object static_init(py::handle cls) {
    // An ordinary attribute look-up, so a hook inherited from a base class is found as well. It
    // comes back bound to cls when it is a classmethod, which is why fn is called below without
    // arguments.
    PyObject* hook = PyObject_GetAttrString(cls.ptr(), "static_init");
    if (!hook) {
        // Only AttributeError means that there is no hook. Other errors are passed on, and the
        // flag has to be cleared before returning normally, or Python would see a result together
        // with a pending error.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(cls);
    }
    py::object fn = py::reinterpret_steal<py::object>(hook);
    // A hook set to None or another false value is skipped, so a class can switch it off. An error
    // raised by the hook goes to the caller, and at load time that stops the registration.
    if (tc::truthy(fn)) fn();
    return py::reinterpret_borrow<py::object>(cls);
}

// Reads the table from cls itself and not through catalogue(), because at load it runs while the
// decorated class is still being put in place. The table is read afresh on each run, so rows
// changed on the class take effect at the next static_init. A rebuild makes new records, and ones
// handed out earlier are no longer those in the list.
void build_catalogue(py::handle cls) {
    py::object type_def = tc::lookup(kModule, "CloudInstanceTypeDef");
    // built completely, then swapped in: readers never see a partial list
    py::list records;
    for (py::handle row : tc::attr(cls, "instance_type_def_list")) {
        py::str cloud = tc::to_text(item(row, 0));
        py::str instance_type = tc::to_text(item(row, 1));
        py::str type_lower = tc::lower(instance_type);
        // Marks the types that filter_types hides by default. A cloud starting with "local"
        // counts, and so does a type starting with "t3" unless it starts with "t3.micro". So
        // t3.small, t3.medium, t3.large and local.container are marked, while t3.micro and
        // m5.large are not.
        bool dev = starts_with(tc::lower(cloud), "local") ||
                   (starts_with(type_lower, "t3") && !starts_with(type_lower, "t3.micro"));
        // The arguments go by keyword, so these names must stay in step with those declared in
        // register_type_def, while their order is free.
        records.append(type_def(py::arg("cloud") = cloud, py::arg("instance_type") = instance_type,
                                py::arg("power") = real(item(row, 2)), py::arg("cpu_cores") = real(item(row, 3)),
                                py::arg("memory_gb") = real(item(row, 4)), py::arg("gpu_cores") = real(item(row, 5)),
                                py::arg("local_ssd") = item(row, 6), py::arg("network") = item(row, 7),
                                py::arg("instance_family_list") = item(row, 8),
                                py::arg("available_regions") = item(row, 9),
                                py::arg("discount") = real(item(row, 10)),
                                py::arg("development_instance") = py::bool_(dev)));
    }
    // A single assignment replaces the list. A caller that is looping over the previous one keeps
    // it whole and unchanged.
    cls.attr("instance_type_list") = records;
}

// Goes through the class the module holds at call time, so a replaced class or static_init is the
// one that runs.
void add_dev_instances() { tc::attr(catalogue(), "static_init")(); }

// Both sides are folded before comparing, so "aws" with "M5.Large" finds the AWS m5.large record.
// The wanted texts are folded once, before the loop. The result is the catalogue's own record, and
// a change made to it is seen by later callers.
py::object find_type(py::handle cloud, py::handle instance_type) {
    py::str wanted_cloud = tc::upper(cloud);
    py::str wanted_type = tc::lower(instance_type);
    for (py::handle rec : tc::attr(catalogue(), "instance_type_list")) {
        if (!tc::text_equal(tc::upper(tc::attr(rec, "cloud")), wanted_cloud)) continue;
        if (tc::text_equal(tc::lower(tc::attr(rec, "instance_type")), wanted_type)) {
            return py::reinterpret_borrow<py::object>(rec);
        }
    }
    // Reached when no record matched. It must not return, since the function has no value to give
    // after it. The caller's own spelling is passed, not the folded one.
    raise_not_found(cloud, instance_type);
}

// Calls find on the class instead of find_type directly, so a replaced find is respected. A
// missing local.container row ends in the same not-found error as any other look-up.
py::object default_local_instance_type() {
    return tc::attr(catalogue(), "find")(py::str("local"), py::str("local.container"));
}

py::object default_instance_type_def(py::handle cloud, py::handle is_gpu) {
    // Tests for the True object itself, so None or the int 1 would select t3.micro. In the
    // built-in table both types belong to AWS only, so another cloud, "local" included, ends in
    // the not-found error.
    const char* type = is_gpu.ptr() == Py_True ? "g4dn.xlarge" : "t3.micro";
    return tc::attr(catalogue(), "find")(cloud, py::str(type));
}

// A record has to pass three tests: development flag, family, region. For GENERAL_PURPOSE in
// eu-south-1, m5.xlarge stays because its region list is empty, m6i.xlarge stays because list A
// names the region, and m5dn.xlarge drops out because list B does not. t3.small is left out
// already by its flag.
py::object filter_types(py::handle cls, py::handle family, py::handle region_name,
                        py::handle include_development_instances) {
    bool include_dev = tc::truthy(include_development_instances);
    py::list out;
    for (py::handle rec : tc::attr(cls, "instance_type_list")) {
        if (!include_dev && tc::truthy(tc::attr(rec, "development_instance"))) continue;
        if (!tc::attr(rec, "instance_family_list").contains(family)) continue;
        if (!region_name.is_none()) {
            py::object regions = tc::attr(rec, "available_regions");
            // An empty list means that no regions were recorded, and the record is kept. Without
            // the truth test, rows marked '-' would vanish as soon as a region was given.
            if (tc::truthy(regions) && !regions.contains(region_name)) continue;
        }
        // The list is new but the records are shared, so callers may reorder the result freely but
        // should not edit what is in it.
        out.append(rec);
    }
    return out;
}

void register_catalogue(py::module_& m) {
    // Defined on the module before the class, because the last step of this function fetches it
    // from there to decorate CloudInstances.
    tc::def_function(m, "static_init", {"cls"}, static_init,
                     "Class decorator: calls the class's own static_init, when it has a true one, and returns the class.");

    tc::ClassBuilder c(m, "CloudInstances");
    py::dict annotations;
    annotations["instance_type_def_list"] = py::str("List[List]");
    annotations["instance_type_list"] = py::str("List[CloudInstanceTypeDef]");
    c.attr("__annotations__", annotations);
    // Needs CloudInstanceFamily on the module already, since the rows hold its members and not
    // their names.
    c.attr("instance_type_def_list", build_rows(m.attr("CloudInstanceFamily")));
    // Gives the attribute a value until the decorator runs the hook, which then replaces this
    // empty list with the records.
    c.attr("instance_type_list", py::list());

    // It has to be a classmethod: static_init and add_dev_instances call it without arguments and
    // count on the class being bound.
    c.classmethod("static_init", {}, build_catalogue, "Builds instance_type_list, one record per catalogue row.");
    c.staticmethod("add_dev_instances", {}, add_dev_instances,
                   "Rebuilds the catalogue (the development types are part of every build).");
    c.staticmethod("find", {{"cloud", tc::Str}, {"instance_type", tc::Str}}, find_type,
                   "The first record of that cloud (compared upper-cased) and type (compared lower-cased).");
    c.staticmethod("get_default_local_instance_type", {}, default_local_instance_type,
                   "The local container's instance type.");
    c.staticmethod("get_default_instance_type_def", {{"cloud", tc::Str}, {"is_gpu", tc::Bool}},
                   default_instance_type_def, "The default type of a cloud: g4dn.xlarge with a GPU, t3.micro without.");
    c.classmethod("filter",
                  {"family", tc::opt("region_name", tc::Str), tc::Param("include_development_instances", py::bool_(false))},
                  filter_types,
                  "The records of a family, in catalogue order, offered in the region (None: any region), "
                  "development types only when asked for.");
    py::object cls = c.build();
    // the class decorator, applied as the class statement would
    m.attr("CloudInstances") = m.attr("static_init")(cls);
}

}  // namespace

// The order matters. The catalogue's table is built from the family enum, and its hook creates
// CloudInstanceTypeDef records while register_catalogue is still running, so both classes have to
// exist before it.
void register_instance_types(py::module_& m) {
    register_family(m);
    register_type_def(m);
    register_catalogue(m);
}

}  // namespace skyatlas
