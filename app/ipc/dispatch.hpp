#pragma once

// The IPC command table and its dispatcher. A command is declared once, with its
// name, mode and inputs in extraction order; the same declaration drives argument
// extraction, the listing the interface is checked against, and the call.
//
//   command<Mode::async>("add_group", &inventory_commands::add_group,
//                        state<AppState>("state"), arg<std::string>("path"))
//
// The handler receives the extracted inputs in order (the handle as AppHandle&). A synchronous handler
// returns its result; an asynchronous one returns asio::awaitable<result>. A result is void, a value
// convertible to JSON, or std::expected of either with an error that is a std::string or has message().

#include <fmt/format.h>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/ipc/json_reader.hpp"
#include "app/ipc/state_registry.hpp"
#include "core/json_keys.hpp"
#include "rt/runtime.hpp"

namespace corvane::app {

using IpcResult = std::expected<Json, std::string>;

// Takes exactly one reply: a second one is ignored, and a call dropped without a
// reply (a task torn down at exit) answers with an error rather than never.
class Responder {
public:
    using Fn = std::move_only_function<void(IpcResult)>;
    // A successful value as compact JSON text, UTF-8 kept as is and invalid
    // bytes replaced: the text of Json::dump(-1, ' ', false, replace).
    using TextFn = std::move_only_function<void(std::string)>;

    Responder() = default;
    // With `text`, values that can write their own JSON text reach it without
    // being built as a tree first.
    explicit Responder(Fn fn, TextFn text = nullptr) : m_fn(std::move(fn)), m_text(std::move(text)) {}
    Responder(Responder&& other) noexcept
        : m_fn(std::exchange(other.m_fn, nullptr)), m_text(std::exchange(other.m_text, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    ~Responder();

    void reply(IpcResult result);
    bool replied() const { return !m_fn; }
    bool takes_text() const { return m_fn && m_text; }
    // Only when takes_text(): answers with the value's text.
    void reply_text(std::string json);

private:
    Fn m_fn;
    TextFn m_text;
};

// One call as the shell delivers it. The arguments are parsed input; the reply is
// written with each record's keys in declared order.
struct IpcCall {
    std::string cmd;
    JsonInput args = JsonInput::object();
    bool bytes_payload = false;  // the call carried a raw body instead of JSON
    Responder responder;
    // JSON pointers within `args` of members given twice in one object; the
    // parsed arguments hold only the last of each. None within an array kept
    // as text.
    std::vector<std::string> repeated_keys = {};
    // Array arguments the driver kept as checked text, each standing in `args`
    // as an empty binary whose subtype is its index here: a list of thousands
    // of records is read one element at a time, not built as one tree.
    std::vector<std::string> array_texts = {};
};

// Where events to the interface go: the web view in the application, stdout in the
// headless driver.
class EventSink {
public:
    // Called once, on any thread, when the sink has taken a paced event.
    using Taken = std::move_only_function<void()>;

    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // For a stream that must neither pile up nor lose anything (terminal
    // output): `taken` is called once the event has left the sink's hands
    // (written out, or taken by the page), and the emitter sends its next one
    // only then. Dropping `taken` uncalled counts as taken. A sink without a
    // queue of its own takes the event at once.
    virtual void emit_paced(std::string_view event, const Json& payload, Taken taken) {
        emit(event, payload);
        taken();
    }
    // A terminal output event, paced: {"session_id", "data_b64"} with the bytes
    // in unpadded base64. A sink that can carry bytes as they are may instead.
    virtual void emit_output(std::string_view event, std::string_view session_id, std::string bytes,
                             Taken taken);
};

// What a command may use of the application: events, the desktop's opener for local
// folders, and the process's end.
class AppHandle {
public:
    using OpenPath = std::function<std::expected<void, std::string>(const std::string& path)>;
    // A save dialog's one answer: the chosen path, none when cancelled, or the
    // shell's error text for a location that is no local path.
    using SaveAnswer = std::expected<std::optional<std::string>, std::string>;
    // Opens a save dialog in `folder` with `name` filled in, without blocking;
    // `answer` is called at most once.
    using SaveDialog = std::function<void(std::string folder, std::string name,
                                          std::move_only_function<void(SaveAnswer)> answer)>;

    AppHandle(EventSink& events, std::function<void(int)> exit, OpenPath open_path = {},
              SaveDialog save_dialog = {})
        : m_events(&events),
          m_exit(std::move(exit)),
          m_open_path(std::move(open_path)),
          m_save_dialog(std::move(save_dialog)) {}

    void emit(std::string_view event, const Json& payload) const { m_events->emit(event, payload); }
    void emit_paced(std::string_view event, const Json& payload, EventSink::Taken taken) const {
        m_events->emit_paced(event, payload, std::move(taken));
    }
    void emit_output(std::string_view event, std::string_view session_id, std::string bytes,
                     EventSink::Taken taken) const {
        m_events->emit_output(event, session_id, std::move(bytes), std::move(taken));
    }
    void exit(int code) const { m_exit(code); }
    // Opens a local folder or file with the desktop's default application.
    std::expected<void, std::string> open_path(const std::string& path) const {
        if (!m_open_path) return std::unexpected(std::string("no desktop session to open it in"));
        return m_open_path(path);
    }
    // False when there is no desktop to show the dialog on; `answer` is then never called.
    bool save_file_dialog(std::string folder, std::string name,
                          std::move_only_function<void(SaveAnswer)> answer) const {
        if (!m_save_dialog) return false;
        m_save_dialog(std::move(folder), std::move(name), std::move(answer));
        return true;
    }

private:
    EventSink* m_events;
    std::function<void(int)> m_exit;
    OpenPath m_open_path;
    SaveDialog m_save_dialog;
};

struct DispatchContext {
    StateRegistry* states;
    AppHandle* handle;
    rt::Runtime* runtime;
};

enum class Mode { sync, async };

// Listing of one input, for the interface check and the driver's --commands.
struct InputSpec {
    enum class Source { handle, state, arg } source;
    std::string_view key;
    std::string_view kind;  // argument kind, or the state object's type name
    bool optional = false;
};

std::string missing_state_text(std::string_view key, std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

// ---- input descriptors: each names its value_type and extracts it from a call ----

struct HandleInput {
    using value_type = AppHandle*;
    InputSpec describe() const { return {InputSpec::Source::handle, "handle", "AppHandle"}; }
    std::expected<AppHandle*, std::string> extract(const DispatchContext& ctx, const IpcCall&,
                                                   std::string_view) const {
        return ctx.handle;
    }
};
inline constexpr HandleInput handle{};

template <class T>
struct StateInput {
    using value_type = std::shared_ptr<T>;
    std::string_view key;
    std::string_view type_name;

    InputSpec describe() const { return {InputSpec::Source::state, key, type_name}; }
    std::expected<value_type, std::string> extract(const DispatchContext& ctx, const IpcCall&,
                                                   std::string_view command) const {
        auto s = ctx.states->get<T>();
        if (!s) return std::unexpected(missing_state_text(key, command));
        return s;
    }
};

// A state object the command takes; T names itself through `static constexpr
// std::string_view state_name`.
template <class T>
StateInput<T> state(std::string_view key) {
    return {key, T::state_name};
}

// A record whose reader refuses one of its fields given twice names them in
// `static constexpr std::array<std::string_view, N> field_names`; other
// members are ignored, repeated or not.
template <class T>
concept RefusesRepeatedFields = requires {
    {std::span<const std::string_view>(T::field_names)};
};

// The first of `fields` that the call gave twice in the argument `key`'s own object.
std::optional<std::string> repeated_field(const IpcCall& call, std::string_view key,
                                          std::span<const std::string_view> fields);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The text of an array argument kept as text, if `value` stands for one.
inline const std::string* array_text(const IpcCall& call, const JsonInput& value) {
    if (!value.is_binary() || !value.get_binary().has_subtype()) return nullptr;
    const auto index = static_cast<std::size_t>(value.get_binary().subtype());
    return index < call.array_texts.size() ? &call.array_texts[index] : nullptr;
}

// An element type with a reader of its plain shape straight from the text.
template <class T>
concept ReadsPlainJson = requires(std::string_view text) {
    { T::read_plain_json(text) } -> std::same_as<std::optional<T>>;
};

// T from an array's text: a list element by element, with the refusals and
// their order of reading the whole array; anything else from the array built.
template <class T>
std::expected<T, std::string> read_array_text(const std::string& text) {
    if constexpr (IsVector<T>::value) {
        using Item = typename T::value_type;
        const auto elements = core::json_array_elements(text);
        T out;
        out.reserve(elements.size());
        for (std::string_view element : elements) {
            if constexpr (ReadsPlainJson<Item>) {
                if (auto plain = Item::read_plain_json(element)) {
                    out.push_back(std::move(*plain));
                    continue;
                }
            }
            core::CheckedJson item = core::parse_json_checked(element);
            // Never for text the request's parse took; read as a whole then.
            if (item.value.is_discarded()) return ArgReader<T>::read(core::parse_json_checked(text).value);
            auto r = ArgReader<Item>::read(item.value);
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    } else {
        return ArgReader<T>::read(core::parse_json_checked(text).value);
    }
}

}  // namespace detail

template <class T>
struct ArgInput {
    using value_type = T;
    std::string_view key;

    InputSpec describe() const {
        if constexpr (IsOptional<T>::value)
            return {InputSpec::Source::arg, key, ArgReader<typename IsOptional<T>::inner>::kind, true};
        else
            return {InputSpec::Source::arg, key, ArgReader<T>::kind, false};
    }

    std::expected<T, std::string> extract(const DispatchContext&, const IpcCall& call,
                                          std::string_view command) const {
        if (call.bytes_payload)
            return std::unexpected(invalid_args_text(
                key, command,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            command, key)));
        const JsonInput* value = nullptr;
        if (call.args.is_object()) {
            auto it = call.args.find(key);
            if (it != call.args.end()) value = &*it;
        }
        if constexpr (IsOptional<T>::value) {
            if (!value || value->is_null()) return T{};
            using Inner = typename IsOptional<T>::inner;
            const std::string* text = detail::array_text(call, *value);
            auto r = text ? detail::read_array_text<Inner>(*text) : ArgReader<Inner>::read(*value);
            if (!r) return std::unexpected(invalid_args_text(key, command, r.error()));
            return T{std::move(*r)};
        } else {
            if (!value)
                return std::unexpected(invalid_args_text(
                    key, command, fmt::format("command {} missing required key {}", command, key)));
            if constexpr (RefusesRepeatedFields<T>) {
                if (auto name = repeated_field(call, key, T::field_names))
                    return std::unexpected(
                        invalid_args_text(key, command, fmt::format("duplicate field `{}`", *name)));
            }
            const std::string* text = detail::array_text(call, *value);
            auto r = text ? detail::read_array_text<T>(*text) : ArgReader<T>::read(*value);
            if (!r) return std::unexpected(invalid_args_text(key, command, r.error()));
            return std::move(*r);
        }
    }
};

template <class T>
ArgInput<T> arg(std::string_view key) {
    return {key};
}

// ---- results ----

namespace detail {

template <class E>
std::string error_text(E&& e) {
    if constexpr (std::is_convertible_v<E, std::string>)
        return std::string(std::forward<E>(e));
    else
        return e.message();
}

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// A reply built as JsonInput would come out with its keys sorted by name.
template <class T>
inline constexpr bool is_reply_type = !std::is_same_v<std::remove_cvref_t<T>, JsonInput>;

// A value that writes its own JSON text: byte for byte its Json's compact dump.
template <class T>
concept WritesJsonText = requires(const T& v) {
    { v.json_text() } -> std::same_as<std::string>;
};

template <class R>
IpcResult to_result(R&& r) {
    using V = std::remove_cvref_t<R>;
    if constexpr (IsExpected<V>::value) {
        static_assert(is_reply_type<typename V::value_type>, "build replies as Json");
        if (!r) return std::unexpected(error_text(std::move(r.error())));
        if constexpr (std::is_void_v<typename V::value_type>)
            return Json(nullptr);
        else
            return Json(std::move(*r));
    } else {
        static_assert(is_reply_type<V>, "build replies as Json");
        return Json(std::forward<R>(r));
    }
}

std::string exception_text(std::exception_ptr e);

// Answers with a handler's result; a large listing that writes its own text
// goes to a text-taking sink without the tree and its dump.
template <class R>
void reply_with(Responder& responder, R&& r) {
    using V = std::remove_cvref_t<R>;
    if constexpr (IsExpected<V>::value) {
        if constexpr (WritesJsonText<typename V::value_type>) {
            // A result of its own may write its text into its buffers.
            if (r && responder.takes_text())
                return responder.reply_text(std::forward<R>(r).value().json_text());
        }
    } else if constexpr (WritesJsonText<V>) {
        if (responder.takes_text()) return responder.reply_text(std::forward<R>(r).json_text());
    }
    responder.reply(to_result(std::forward<R>(r)));
}

// Extracts the inputs one at a time in declared order; the first failure ends it.
template <class... In>
std::expected<std::tuple<typename In::value_type...>, std::string> extract_all(
    const std::tuple<In...>& inputs, const DispatchContext& ctx, const IpcCall& call,
    std::string_view command) {
    std::tuple<std::optional<typename In::value_type>...> slots;
    std::string failure;
    bool failed = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        [[maybe_unused]] auto step = [&]<std::size_t J>() {
            if (failed) return;
            auto r = std::get<J>(inputs).extract(ctx, call, command);
            if (!r) {
                failed = true;
                failure = std::move(r.error());
            } else {
                std::get<J>(slots).emplace(std::move(*r));
            }
        };
        (step.template operator()<I>(), ...);
    }
    (std::index_sequence_for<In...>{});
    if (failed) return std::unexpected(std::move(failure));
    return std::apply([](auto&... s) { return std::tuple<typename In::value_type...>{std::move(*s)...}; },
                      slots);
}

template <class T>
decltype(auto) pass(T& v) {
    if constexpr (std::is_same_v<T, AppHandle*>)
        return *v;
    else
        return std::move(v);
}

template <class F, class... In>
void run_sync(const F& fn, const std::tuple<In...>& inputs, const DispatchContext& ctx, IpcCall& call,
              std::string_view name) {
    IpcResult result;
    try {
        auto values = extract_all(inputs, ctx, call, name);
        if (!values) {
            result = std::unexpected(std::move(values.error()));
        } else {
            using R = decltype(std::apply([&](auto&... v) { return fn(pass(v)...); }, *values));
            if constexpr (std::is_void_v<R>) {
                std::apply([&](auto&... v) { fn(pass(v)...); }, *values);
                result = Json(nullptr);
            } else {
                reply_with(call.responder, std::apply([&](auto&... v) { return fn(pass(v)...); }, *values));
                return;
            }
        }
    } catch (...) {
        result = std::unexpected(exception_text(std::current_exception()));
    }
    call.responder.reply(std::move(result));
}

template <class F, class... In>
asio::awaitable<void> run_async(F fn, std::tuple<In...> inputs, DispatchContext ctx, IpcCall call,
                                std::string_view name) {
    IpcResult result;
    try {
        auto values = extract_all(inputs, ctx, call, name);
        if (!values) {
            result = std::unexpected(std::move(values.error()));
        } else {
            auto op = std::apply([&](auto&... v) { return fn(pass(v)...); }, *values);
            using R = typename decltype(op)::value_type;
            if constexpr (std::is_void_v<R>) {
                co_await std::move(op);
                result = Json(nullptr);
            } else {
                auto value = co_await std::move(op);
                reply_with(call.responder, std::move(value));
                co_return;
            }
        }
    } catch (...) {
        result = std::unexpected(exception_text(std::current_exception()));
    }
    call.responder.reply(std::move(result));
}

}  // namespace detail

struct Command {
    std::string_view name;
    Mode mode;
    std::vector<InputSpec> inputs;
    // Runs the call to its reply: inline for synchronous commands, as a task otherwise.
    std::function<void(const DispatchContext&, IpcCall&&)> run;
};

// Declares one command: its handler, then its inputs in extraction order.
template <Mode M, class F, class... In>
Command command(std::string_view name, F fn, In... inputs) {
    Command c{name, M, {inputs.describe()...}, {}};
    if constexpr (M == Mode::sync) {
        c.run = [fn, tup = std::make_tuple(inputs...), name](const DispatchContext& ctx, IpcCall&& call) {
            detail::run_sync(fn, tup, ctx, call, name);
        };
    } else {
        c.run = [fn, tup = std::make_tuple(inputs...), name](const DispatchContext& ctx, IpcCall&& call) {
            asio::co_spawn(ctx.runtime->executor(), detail::run_async(fn, tup, ctx, std::move(call), name),
                           asio::detached);
        };
    }
    return c;
}

class CommandTable {
public:
    static constexpr std::size_t min_name = 8;
    static constexpr std::size_t max_name = 27;

    // Refuses (throws std::invalid_argument) duplicate names and names outside 8..27 bytes:
    // the table is fixed at start-up, so a mistake there must stop the program at once.
    explicit CommandTable(std::vector<Command> commands);

    // Exact byte comparison; allocates nothing and hashes nothing.
    const Command* find(std::string_view name) const noexcept;

    std::span<const Command> commands() const { return m_commands; }

    // The table as JSON: name, mode and inputs of every command.
    Json listing() const;

private:
    // A name's first and last eight bytes as words: for names up to 16 bytes the two
    // words are the whole name, longer ones compare their middle only on a match.
    struct Candidate {
        std::uint64_t head;
        std::uint64_t tail;
        std::uint16_t index;
    };
    std::vector<Command> m_commands;
    std::array<std::vector<Candidate>, max_name - min_name + 1> m_by_length;
};

// The one handler for IPC calls. Returns false, without replying, for a name not in
// the table; the shell then rejects the call with unknown_command_text.
class Dispatcher {
public:
    Dispatcher(const CommandTable& table, DispatchContext ctx) : m_table(&table), m_ctx(ctx) {}
    bool invoke_handler(IpcCall&& call) const;

private:
    const CommandTable* m_table;
    DispatchContext m_ctx;
};

std::string unknown_command_text(std::string_view name);

}  // namespace corvane::app
