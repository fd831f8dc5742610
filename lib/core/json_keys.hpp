#pragma once

// The member names a JSON text gives twice within one object. The parsed value
// keeps only the last of them, so readers that must refuse a repeated member
// watch the parse through this tracker.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace corvane::core {

class RepeatedKeys {
public:
    // The body of a parse callback (JsonInput::parse); keeps every value.
    bool on_event(int depth, JsonInput::parse_event_t event, const JsonInput& parsed);

    // Where each repeated member sits, as JSON pointers ("/args/request/snaplen"),
    // in the order they were met.
    const std::vector<std::string>& pointers() const { return m_pointers; }
    // The name of the first repeated member.
    const std::optional<std::string>& first_name() const { return m_first_name; }

private:
    struct Frame {
        bool object = false;
        std::vector<std::string> keys;  // sorted
        std::string segment;            // the key being read, or the element index
        std::size_t index = 0;
    };
    void element_done();
    std::string pointer_to(const std::string& key) const;

    std::vector<Frame> m_frames;
    std::vector<std::string> m_pointers;
    std::optional<std::string> m_first_name;
};

// One segment of a JSON pointer, "~" and "/" escaped.
std::string json_pointer_segment(std::string_view key);

}  // namespace corvane::core
