// Everything a module of the package needs to speak Python.
#pragma once

#include "gil.hpp"
#include "classbuilder.hpp"
#include "credentials.hpp"
#include "enums.hpp"
#include "errors.hpp"
#include "forms.hpp"
#include "fs.hpp"
#include "function.hpp"
#include "module.hpp"
#include "replace.hpp"
#include "runtime.hpp"
#include "scrub.hpp"
#include "deadline.hpp"
#include "statusindex.hpp"
#include "buffer.hpp"
#include "text.hpp"
