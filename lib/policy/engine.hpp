#pragma once

// The command policy gate: per vendor, may this command line be sent to a
// device? Built once at start-up from the shipped policy folder (a floor a
// user file can extend but not lower) and the optional user folder; immutable
// and shared between threads afterwards.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/inventory/vendor.hpp"
#include "policy/canonicalize.hpp"
#include "policy/error.hpp"
#include "policy/pattern.hpp"

namespace corvane::policy {

using core::inventory::Vendor;

// Longer commands are refused: nothing read-only needs more, and a reader
// must be able to see the whole of what they approve.
inline constexpr std::size_t max_command_characters = 4096;

// What decides a first stage that matches both an allowed and a blocked rule.
enum class Precedence { block_wins, allow_wins };

// "BlockWins" or "AllowWins".
std::string_view display_text(Precedence p);

struct VendorPolicy {
    // Present exactly when the vendor is unrestricted.
    std::optional<std::string> warning;
    AliasMap aliases;
    // Short forms of pipe stage verbs (`ex` for `exclude`).
    AliasMap pipe_aliases;
    std::vector<Pattern> allowed;
    std::vector<Pattern> blocked;
    std::vector<Pattern> pipe_allowed;
    std::vector<Pattern> pipe_blocked;
    std::vector<std::string> phrasebook;
    Precedence precedence = Precedence::block_wins;
};

struct VendorEntry {
    // The shipped policy, kept only when a user policy was merged into it.
    std::optional<VendorPolicy> floor;
    VendorPolicy effective;
};

struct Allow {
    friend bool operator==(const Allow&, const Allow&) = default;
};
struct AllowWithWarning {
    std::string warning;
    friend bool operator==(const AllowWithWarning&, const AllowWithWarning&) = default;
};
struct Deny {
    std::string reason;
    // True when nothing allowed the command or it could not be judged; false
    // for an explicit refusal (a blocked rule or output redirection).
    bool default_deny = true;
    friend bool operator==(const Deny&, const Deny&) = default;
};
using Decision = std::variant<Allow, AllowWithWarning, Deny>;

inline bool is_allowed(const Decision& d) {
    return !std::holds_alternative<Deny>(d);
}

// The part of one vendor's effective policy that the agent is shown.
struct PolicySummary {
    std::optional<std::string> warning;
    std::vector<std::string> allowed;
    std::vector<std::string> blocked;
    std::vector<std::string> pipe_allowed;
    std::vector<std::string> pipe_blocked;
    std::vector<std::string> phrasebook;
    Precedence precedence = Precedence::block_wins;
};

struct LayeredLoad;

class PolicyEngine {
public:
    PolicyEngine() = default;

    // The shipped folder and the user folder: user files extend the shipped
    // policies; problems in the user folder become warnings.
    static std::expected<LayeredLoad, PolicyError> from_layers(const std::filesystem::path& shipped,
                                                               const std::filesystem::path& user);
    // One folder, every file governing its vendor alone.
    static std::expected<PolicyEngine, PolicyError> load_from_dir(const std::filesystem::path& dir);
    // Loaded policies, a later pair for a vendor replacing an earlier one;
    // phrasebooks are pruned.
    static PolicyEngine from_policies(std::vector<std::pair<Vendor, VendorPolicy>> policies);

    Decision evaluate(const Vendor& vendor, std::string_view command) const;
    // What the dialog shows and the device is sent for a command of this
    // vendor: its canonical form with the case of the arguments kept
    // (`sendable_form`). Judge this text, so what runs is what was judged.
    // An unrestricted or unknown vendor's command is returned unchanged.
    std::string sendable(const Vendor& vendor, std::string_view command) const;
    std::optional<PolicySummary> summary(const Vendor& vendor) const;
    // In no defined order.
    std::vector<Vendor> vendors() const;
    const VendorEntry* entry(const Vendor& vendor) const;

private:
    // The floor's explicit refusal, else the effective policy's decision.
    static Decision judge(const VendorEntry& entry, std::string_view command);
    void prune_phrasebooks_to_gate();

    std::unordered_map<Vendor, VendorEntry> m_entries;
};

struct LayeredLoad {
    PolicyEngine engine;
    std::vector<std::string> warnings;
};

// The network CLIs, whose allowed lines must stay harmless to a shell.
bool reads_like_network_cli(const Vendor& vendor);

// The decision of one policy alone, without control-character check.
Decision eval_policy(const VendorPolicy& policy, std::string_view command);

// Source text of the first rule that matches anywhere in `text`.
std::optional<std::string_view> first_match(const std::vector<Pattern>& rules, std::string_view text);

}  // namespace corvane::policy
