#!/usr/bin/env python3
"""The coroutine-form check against small sources: what it must find, and the
look-alikes it must leave alone (a lambda's own body, strings, comments)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import check_coroutines  # noqa: E402

CASES = [
    # (source, forms found)
    ("co_await f(Key{a, b});", ["a braced temporary"]),
    ("co_await table.take({host, port});", ["a braced argument"]),
    ("co_await send(path, {}, auth);", ["a braced argument"]),
    ("co_await rt::spawn_blocking([value] { return store(value); });", ["a lambda that captures by value"]),
    ("co_await rt::spawn_blocking([=] { return store(value); });", ["a lambda that captures by value"]),
    ("co_await run([k = std::move(key)] { use(k); });", ["a lambda that captures by value"]),
    ("auto r = c ? co_await a() : co_await b();", ["two co_awaits in one conditional"]),
    ("auto r = c ? co_await ns::a() : co_await ns::b();", ["two co_awaits in one conditional"]),
    ("auto r =\n  ok\n  ? co_await a(x, y)\n  : co_await b();", ["two co_awaits in one conditional"]),
    # Named first: the form the rule asks for.
    ("const Key key{a, b};\nco_await f(key);", []),
    ("auto work = [value] { return store(value); };\nco_await rt::spawn_blocking(std::move(work));", []),
    # Captures that copy nothing, and braces inside a lambda's body.
    ("co_await s.drive([&] { return Thing{a}.run(); });", []),
    ("co_await s.drive([this, &x] { return x; });", []),
    ("co_await spawn(ex, []() -> asio::awaitable<void> { co_return; }());", []),
    # Braces that only look like temporaries.
    ('co_await write("{not a brace}", x);', []),
    ("co_await write(x); // f({a})", []),
    ("co_await write(x); /* g(T{1}) */", []),
    ('co_await write(R"({"a": T{1}})", x);', []),
    ("co_await timer.async_wait(asio::use_awaitable);", []),
    ("if (x) { co_await a(); } else { co_await b(); }", []),
    # Defaults of class type on a coroutine; plain values are fine.
    ("asio::awaitable<void> f(Config c = {});", ["a class-type default argument on a coroutine"]),
    ("asio::awaitable<void> f(int n, Limits l = Limits{1});", ["a class-type default argument on a coroutine"]),
    ("asio::awaitable<void> f(std::optional<int> n = std::nullopt);",
     ["a class-type default argument on a coroutine"]),
    ('asio::awaitable<void> f(std::string_view op = "read");', ["a class-type default argument on a coroutine"]),
    ("asio::awaitable<void> f(Duration d = std::chrono::seconds(2));",
     ["a class-type default argument on a coroutine"]),
    ("asio::awaitable<int> f(int n = 3, Kind k = Kind::a, T* p = nullptr, bool b = false);", []),
    ("bool operator==(const A&) const = default;", []),
    # An expected inside an expected as a coroutine's result.
    ("asio::awaitable<std::expected<std::expected<int, A>, B>> f();",
     ["a std::expected nested in another as a coroutine's result"]),
    ("asio::awaitable<std::expected<std::optional<int>, B>> f();", []),
]


class CoroutineForms(unittest.TestCase):
    def test_cases(self):
        for source, expected in CASES:
            with self.subTest(source=source):
                found = [form for _, form in check_coroutines.findings(source)]
                self.assertEqual(found, expected)

    def test_a_variant_built_in_the_await(self):
        variants = check_coroutines.variant_names(["using Message = std::variant<A, B>;"])
        self.assertEqual(variants, {"Message"})
        found = [form for _, form in check_coroutines.findings("co_await send(Message(a));", variants)]
        self.assertEqual(found, ["a variant built from an alternative"])
        named = "Message m(a);\nco_await send(std::move(m));"
        self.assertEqual(list(check_coroutines.findings(named, variants)), [])

    def test_line_numbers_count_from_the_co_await(self):
        source = "void f();\n\n// {}\nco_await g(\n  T{1});\n"
        self.assertEqual(list(check_coroutines.findings(source)), [(4, "a braced temporary")])


if __name__ == "__main__":
    unittest.main()
