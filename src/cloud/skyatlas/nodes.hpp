// Shared between the node classes and their resource readings.
#pragma once

#include "skyatlas.hpp"

namespace skyatlas {

// The readings of every node (process slots, memory, cores, GPUs, disk).
void add_node_readings(tc::ClassBuilder& c);
// The local node's measured memory and cores, which replace the catalogue's.
void add_local_readings(tc::ClassBuilder& c);

}  // namespace skyatlas
