#ifndef RANVELT_POINTS_YAMLTREE_H
#define RANVELT_POINTS_YAMLTREE_H

// The one document of a YAML text read into a small tree, with its limits
// set before parsing: how deep it may nest, how many nodes it may hold, and
// which top-level entries are kept. The parse is libyaml's event parser, a
// state machine without recursion that is fuzzed upstream; the walk over its
// events stops at the first node nested too deep, so no input can make the
// reading recurse or run for longer than its length allows.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct YamlNode {
  enum Kind { Scalar, Sequence, Mapping };
  Kind kind = Scalar;
  std::string text;               ///< a scalar's text
  std::string tag;                ///< its tag in full ("tag:yaml.org,2002:opencv-matrix"), or empty
  std::vector<std::string> keys;  ///< a mapping's keys, each a scalar
  std::vector<YamlNode> items;    ///< a sequence's items; a mapping's values, one per key
  int line = 0;                   ///< where it starts, 1 for the first line

  // The value of the first entry named `key` of a mapping, or null.
  const YamlNode* Find(std::string_view key) const;
};

struct YamlLimits {
  int maxDepth = 8;          ///< collections within collections, the top one included
  size_t maxNodes = 100000;  ///< nodes of the whole document, skipped ones included
  // Top-level entries of a mapping kept in the tree (the rest is read and
  // judged, but not kept); empty keeps all.
  std::vector<std::string> keep;
};

// Reads the document of `text` (UTF-8) into `root`. False with `problem`
// saying why, as a predicate of the text ("does not parse (line 3, column
// 7: ...)", where libyaml found the fault; "nests deeper than 8 levels
// (line 2)"; "names rows twice (line 4)", at any depth; "holds a second
// document (line 9), which is not read"). Tags are kept for the reader to
// judge.
bool ReadYaml(std::string_view text, const YamlLimits& limits, YamlNode& root, std::string& problem);

#endif
