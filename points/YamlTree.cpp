/*
 * Builds a node tree from libyaml's flat event stream without recursion. Collections that have
 * started but not ended sit on a stack, with a parallel stack of the keys each has used. A
 * finished node goes into the collection on top, or becomes the root when the stack is empty.
 * Limits are checked as each node's event arrives, before anything is stored. Every refusal ends
 * the read with a message that continues a sentence about the text.
 */
#include "YamlTree.h"

#include <yaml.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace {

std::string LineText(int line) { return "line " + std::to_string(line); }

// Marks count lines and columns from 0, so both are raised by one for the message.
std::string ParseProblem(const yaml_parser_t& parser, std::string_view text) {
  if (parser.error == YAML_MEMORY_ERROR) return "cannot be read (out of memory)";
  size_t line = parser.problem_mark.line;
  size_t column = parser.problem_mark.column;
  if (parser.error == YAML_READER_ERROR) {
    // The reader says where by the byte's offset, not by a mark.
    const size_t at = std::min(parser.problem_offset, text.size());
    const size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
    line = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    column = lineStart == std::string_view::npos || at == 0 ? at : at - lineStart - 1;
  }
  std::string where = LineText(static_cast<int>(line) + 1) + ", column " + std::to_string(column + 1);
  return "does not parse (" + where + ": " +
         (parser.problem != nullptr ? parser.problem : "not YAML") + ")";
}

// Owns what libyaml allocated for an event or the parser.
struct EventHolder {
  yaml_event_t event;
  // yaml_parser_parse clears the event before it does anything else, so this is also valid after a
  // failed parse.
  ~EventHolder() { yaml_event_delete(&event); }
};
struct ParserHolder {
  yaml_parser_t parser;
  // Set only once initialisation has succeeded, so the destructor never deletes a parser that was
  // not set up.
  bool made = false;
  ~ParserHolder() {
    if (made) yaml_parser_delete(&parser);
  }
};

// Takes the length because a scalar may contain NUL characters, for instance from the escape "\0".
std::string Text(const yaml_char_t* text, size_t length) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), length);
}
std::string Text(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Hangs a finished node into its parent (the top of `open`), or makes it
// the root. False when a mapping would get a key that is not a scalar.
bool Place(std::vector<YamlNode>& open, std::vector<std::unordered_set<std::string>>& keysSeen,
           YamlNode&& node, YamlNode& root, bool& haveRoot, std::string& problem) {
  if (open.empty()) {
    root = std::move(node);
    haveRoot = true;
    return true;
  }
  YamlNode& parent = open.back();
  // Keys and values alternate: equal counts mean this node is the next key, one key more than
  // items means it is that key's value.
  if (parent.kind == YamlNode::Mapping && parent.keys.size() == parent.items.size()) {
    if (node.kind != YamlNode::Scalar) {
      problem = "has a key that is not plain text (" + LineText(node.line) + ")";
      return false;
    }
    if (!keysSeen.back().insert(node.text).second) {
      problem = "names " + node.text + " twice (" + LineText(node.line) + ")";
      return false;
    }
    parent.keys.push_back(std::move(node.text));
    return true;
  }
  parent.items.push_back(std::move(node));
  return true;
}

}  // namespace

const YamlNode* YamlNode::Find(std::string_view key) const {
  if (kind != Mapping) return nullptr;
  // While a mapping is being filled it can have a key whose value has not arrived, hence both
  // bounds.
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

// True is returned only at the end of the stream, so faults after the document still count. The
// root may therefore already be filled when the result is false.
bool ReadYaml(std::string_view text, const YamlLimits& limits, YamlNode& root, std::string& problem) {
  problem.clear();
  ParserHolder holder;
  if (!yaml_parser_initialize(&holder.parser)) {
    problem = "cannot be read (out of memory)";
    return false;
  }
  holder.made = true;
  yaml_parser_t& parser = holder.parser;
  // libyaml reads from the caller's bytes without copying them, so text must stay alive throughout
  // the loop.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  // Fixing the encoding turns off libyaml's detection by byte order mark.
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

  std::vector<YamlNode> open;  // the collections being read, outermost first
  std::vector<std::unordered_set<std::string>> keysSeen;  // each one's keys, for a mapping
  int skipped = 0;             // collections open within a top-level entry not kept
  size_t nodes = 0;
  bool haveRoot = false;
  bool documentEnded = false;
  for (;;) {
    EventHolder held;
    if (!yaml_parser_parse(&parser, &held.event)) {
      problem = ParseProblem(parser, text);
      return false;
    }
    const yaml_event_t& event = held.event;
    const int line = static_cast<int>(event.start_mark.line) + 1;
    switch (event.type) {
      case YAML_DOCUMENT_END_EVENT:
        if (!haveRoot) {
          problem = "holds nothing";
          return false;
        }
        documentEnded = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (documentEnded) {
          problem = "holds a second document (" + LineText(line) + "), which is not read";
          return false;
        }
        break;
      case YAML_STREAM_END_EVENT:
        if (haveRoot) return true;
        problem = "holds nothing";
        return false;
      // With aliases refused, each node in the tree comes from its own place in the text.
      case YAML_ALIAS_EVENT:
        problem = "refers to an anchor (" + LineText(line) + "), which is not read";
        return false;
      case YAML_SCALAR_EVENT:
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Keys count too: {a: 1} is three nodes, the mapping, its key and its value.
        if (++nodes > limits.maxNodes) {
          problem = "holds more than " + std::to_string(limits.maxNodes) + " values";
          return false;
        }
        const bool collection = event.type != YAML_SCALAR_EVENT;
        // With maxDepth 8 and eight collections open, 8 + 0 + 1 exceeds 8 and the ninth is
        // refused.
        if (collection && static_cast<int>(open.size()) + skipped + 1 > limits.maxDepth) {
          problem = "nests deeper than " + std::to_string(limits.maxDepth) + " levels (" +
                    LineText(line) + ")";
          return false;
        }
        if (skipped > 0) {
          skipped += collection;
          break;
        }
        // The value of a top-level entry that is not kept: read, not kept.
        if (open.size() == 1 && open[0].kind == YamlNode::Mapping &&
            open[0].keys.size() > open[0].items.size() && !limits.keep.empty() &&
            std::find(limits.keep.begin(), limits.keep.end(), open[0].keys.back()) ==
                limits.keep.end()) {
          // Dropping the key makes the counts equal again, so the next node is taken as a key. Its
          // name stays in keysSeen, so a repeat of a skipped entry is still refused.
          open[0].keys.pop_back();
          // A scalar leaves this 0 and is done; a collection makes it 1, and its end event brings
          // it back to 0.
          skipped = collection;
          break;
        }
        YamlNode node;
        node.line = line;
        if (event.type == YAML_SCALAR_EVENT) {
          node.text = Text(event.data.scalar.value, event.data.scalar.length);
          node.tag = Text(event.data.scalar.tag);
          if (!Place(open, keysSeen, std::move(node), root, haveRoot, problem)) return false;
        } else {
          const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
          node.kind = sequence ? YamlNode::Sequence : YamlNode::Mapping;
          node.tag = Text(sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag);
          open.push_back(std::move(node));
          // Sequences get an unused set as well, which keeps both stacks the same height.
          keysSeen.emplace_back();
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (skipped > 0) {
          --skipped;
          break;
        }
        YamlNode node = std::move(open.back());
        open.pop_back();
        // Must come before Place, which expects the last set to be the parent's.
        keysSeen.pop_back();
        if (!Place(open, keysSeen, std::move(node), root, haveRoot, problem)) return false;
        break;
      }
      default:
        break;
    }
  }
}
