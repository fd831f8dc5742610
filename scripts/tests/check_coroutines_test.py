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
]


class CoroutineForms(unittest.TestCase):
    def test_cases(self):
        for source, expected in CASES:
            with self.subTest(source=source):
                found = [form for _, form in check_coroutines.findings(source)]
                self.assertEqual(found, expected)

    def test_line_numbers_count_from_the_co_await(self):
        source = "void f();\n\n// {}\nco_await g(\n  T{1});\n"
        self.assertEqual(list(check_coroutines.findings(source)), [(4, "a braced temporary")])


if __name__ == "__main__":
    unittest.main()
