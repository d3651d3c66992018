// The payload check of the random-graph collector tests: a node that is not
// a cons keeps its header and every raw word it was made with, wherever the
// collector moved it. Works on any model node with header, raw and raw_words.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace gc_model {

// Call through ASSERT_NO_FATAL_FAILURE to stop the caller at the first mismatch.
template <class Node>
void check_payload(const Node& n, const uint64_t* o, uint64_t id) {
  ASSERT_EQ(o[0], n.header) << "node " << id;
  for (size_t i = 0; i < n.raw_words.size(); ++i)
    ASSERT_EQ(o[n.raw_words[i]], n.raw[i]) << "node " << id << " word " << n.raw_words[i];
}

}  // namespace gc_model
