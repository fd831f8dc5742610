#include "core/json_keys.hpp"

#include <algorithm>

namespace corvane::core {

std::string json_pointer_segment(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

void RepeatedKeys::element_done() {
    if (!m_frames.empty() && !m_frames.back().object)
        m_frames.back().segment = std::to_string(++m_frames.back().index);
}

std::string RepeatedKeys::pointer_to(const std::string& key) const {
    std::string out;
    for (std::size_t i = 0; i + 1 < m_frames.size(); ++i)
        out += "/" + json_pointer_segment(m_frames[i].segment);
    return out + "/" + json_pointer_segment(key);
}

bool RepeatedKeys::on_event(int, JsonInput::parse_event_t event, const JsonInput& parsed) {
    using E = JsonInput::parse_event_t;
    switch (event) {
        case E::object_start:
        case E::array_start:
            m_frames.push_back({event == E::object_start, {}, event == E::object_start ? "" : "0", 0});
            break;
        case E::object_end:
        case E::array_end:
            if (!m_frames.empty()) m_frames.pop_back();
            element_done();
            break;
        case E::key: {
            if (m_frames.empty()) break;
            auto& frame = m_frames.back();
            std::string key = parsed.get<std::string>();
            const auto at = std::lower_bound(frame.keys.begin(), frame.keys.end(), key);
            if (at != frame.keys.end() && *at == key) {
                m_pointers.push_back(pointer_to(key));
                if (!m_first_name) m_first_name = key;
            } else {
                frame.keys.insert(at, key);
            }
            frame.segment = std::move(key);
            break;
        }
        case E::value:
            element_done();
            break;
    }
    return true;
}

}  // namespace corvane::core
