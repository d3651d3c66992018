// The checks and conversion behind get_c_symbol_table, on any bytes.
#pragma once
#include <cstddef>
#include <cstdint>

// A malloc'd copy of the table in resource (resource_bytes long) with every
// address corrected so that the get_c_symbol_table entry reads anchor and
// every name offset made an address; null for a table that fails a check.
__attribute__((visibility("default"))) uint8_t* symbol_table_copy(const uint8_t* resource,
                                                                  size_t resource_bytes, uint64_t anchor);
