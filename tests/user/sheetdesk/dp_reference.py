"""The command-text reading of the worksheet manager written plainly in
Python (str.splitlines, str.strip, str.find and slices): the reference the
native reader is tested and benchmarked against. It returns the step kinds
and parameters as plain tuples, and the warnings text."""
from __future__ import annotations


def read(dp_content: str) -> tuple[list[tuple], str]:
    joined = ""
    for line in dp_content.splitlines():
        if line.startswith((" ", "\t")):
            joined = joined[:-1]
        joined += line.strip() + "\n"
    steps: list[tuple] = []
    warnings = ""
    for count, line in enumerate(joined.split("\n")[:-1], 1):
        line = line.strip()
        if not line or line.startswith(("#", "Input_Columns")):
            continue
        if line.startswith("Rename_Column"):
            a = line.find("col[") + 4
            b = line.find("]", a)
            c = line.find("col[", b) + 4
            d = line.find("]", c)
            steps.append(("RENAME_COLUMN", (("FROM_COLUMN_NAME", line[a:b]), ("TO_COLUMN_NAME", line[c:d]))))
        elif line.startswith("col["):
            a = line.find("col[") + 4
            b = line.find("]", a)
            f = line.find("=", b) + 1
            steps.append(("RUN_FORMULA", (("NEW_COLUMN_NAME", line[a:b]), ("FORMULA_EXPRESSION", line[f:].lstrip()))))
        elif line.startswith("Filter"):
            steps.append(("RUN_FILTER", (("FILTER_EXPRESSION", line.replace("Filter(", "")[:-1]),)))
        elif line.startswith("Update"):
            a = line.find("col[") + 4
            b = line.find("]", a)
            start = b
            if '"' in line:
                if line.count('"') > 4:
                    warnings += f"Could not process no {count}: {line}\n"
                    warnings += '  Too many " characters. Max 4 is supported\n'
                    continue
                first = line.find('"')
                second = line.find('"', first + 1)
                start = second if second >= 0 else first
            t = line.find(" to ", start)
            k = line.rfind(")")
            steps.append(("UPDATE_VALUES", (("COLUMN_NAME", line[a:b]),
                                            ("OLD_VALUE", line[b + 1:t].strip().replace('"', "")),
                                            ("NEW_VALUE", line[t + 4:k].strip().replace('"', "")))))
        elif line.startswith("Reorder_Columns"):
            warnings += "Reordering of columns as the below will be ignored:\n"
            warnings += line.replace("Reorder_Columns(", "").replace(")", "") + "\n"
        elif line.startswith("Drop_Column"):
            steps.append(("DELETE_COLUMNS", (("COLUMN_LIST", [line.replace("Drop_Column(col[", "").replace("])", "")]),)))
        elif line.startswith("Hide_Column"):
            name = line.replace("Hide_Column(col[", "").replace("])", "")
            warnings += f"Deleting hidden column '{name}'. Remove this step if column is needed.\n"
            steps.append(("DELETE_COLUMNS", (("COLUMN_LIST", [name]),)))
        else:
            warnings += f"Could not process line {count}: {line}\n"
    return steps, warnings


def as_tuples(steps) -> list[tuple]:
    """Steps of the step model in the reference's form."""
    return [(str(s.step_type.value), tuple((str(k.value), v) for k, v in s.step_params.items())) for s in steps]
