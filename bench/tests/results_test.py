#!/usr/bin/env python3
"""The results writer: one benchmark's run rewrites its own section and nothing else."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import results  # noqa: E402


def section(name, *rows):
    s = results.Section(name, command=f"bench/{name}.sh")
    for measure, ratios in rows:
        s.ratio(measure, "a peer", ratios, target="at most 2×")
    return s


class WriterTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.path = os.path.join(self.folder, "RESULTS.md")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def read(self):
        with open(self.path, encoding="utf-8") as f:
            return f.read()

    def test_a_run_rewrites_its_own_section_only(self):
        # A carried section written by hand, with text the writer would not produce.
        with open(self.path, "w", encoding="utf-8") as f:
            f.write("# Benchmark results\n\nOur own words.\n\n<!-- bench:carried -->\n## carried\n\n"
                    "Figures | as | typed\n<!-- /bench:carried -->\n")
        section("zeta", ("first", [1.0])).write(self.path)
        section("alpha", ("first", [1.0])).write(self.path)
        before = self.read()
        section("zeta", ("second", [1.5, 1.2, 1.9])).write(self.path)
        after = self.read()

        self.assertTrue(after.startswith("# Benchmark results\n\nOur own words.\n\n<!-- bench:alpha -->"))
        for kept in ("alpha", "carried"):
            block = results._SECTION.search(before[before.index(f"<!-- bench:{kept} -->"):]).group(0)
            self.assertIn(block, after)
        self.assertNotIn("| first |", after[after.index("<!-- bench:zeta -->"):])
        self.assertIn("| second | a peer | 1.20× · 1.50× · 1.90× | 3 | at most 2× | lower |", after)
        names = [m.group(1) for m in results._SECTION.finditer(after)]
        self.assertEqual(names, ["alpha", "carried", "zeta"])

    def test_a_new_file_gets_the_header(self):
        section("one", ("m", [2.0])).write(self.path)
        text = self.read()
        self.assertTrue(text.startswith(results.HEADER))
        self.assertIn("| m | a peer | 2.00× | 1 |", text)
        self.assertIn(f"{os.cpu_count()} cores", text)

    def test_figures(self):
        cases = [([3.0], "", "3.00"), ([25.0, 23.0, 30.0], " ms", "23.0 ms · 25.0 ms · 30.0 ms"),
                 ([1234.0, 1500.0], " ms", "1,234 ms · 1,367 ms · 1,500 ms"), ([0.004], "×", "0.004×"), ([], "", "no runs")]
        for figures, unit, want in cases:
            with self.subTest(figures=figures):
                self.assertEqual(results._spread(figures, unit), want)


class GoogleBenchmarkTest(unittest.TestCase):
    def test_pairs_each_benchmark_with_its_peer_by_arguments(self):
        runs = [("BM_DiffLines10k/10", 1.0, 2.0), ("BM_GnuDiff10k/10/real_time", 4.0, 4.0),
                ("BM_DiffLines10k/100", 3.0, 3.0), ("BM_GnuDiff10k/100/real_time", 6.0, 6.0),
                ("BM_CorvaneShellCat/4096/iterations:1/real_time", 5.0, 5.0),
                ("BM_LibsshChannelLoop/iterations:1/real_time", 4.0, 4.0), ("BM_Alone", 0.5, 0.5)]
        report = {"context": {"load_avg": [2.5, 1.0, 1.0]}, "benchmarks": [
            {"name": n, "run_name": n, "run_type": "iteration", "real_time": t, "time_unit": "us"}
            for n, *times in runs for t in times] + [
            {"name": "BM_Alone_mean", "run_name": "BM_Alone", "run_type": "aggregate", "real_time": 9.0,
             "time_unit": "us"}]}
        s = results.from_gbench("inventory", report)
        ratios = {row[0]: row[2] for row in s.rows if row[1] != "—"}
        self.assertEqual(ratios, {"BM_DiffLines10k/10, wall time": "0.25× · 0.38× · 0.50×",
                                  "BM_DiffLines10k/100, wall time": "0.50×",
                                  "BM_CorvaneShellCat/4096/iterations:1/real_time, wall time": "1.25×"})
        values = {row[0]: (row[2], row[3]) for row in s.rows if row[1] == "—"}
        self.assertEqual(values["BM_Alone, wall time per iteration"], ("0.50 µs", 2))
        self.assertEqual(s.load_start, 2.5)

    def test_cpu_per_mb_beside_its_cpu_peer(self):
        # The shell's CPU stands beside ssh's; the wall-time peer (the libssh loop)
        # gets no CPU ratio, and a run without the counter gets no CPU row.
        runs = [("BM_CorvaneShellCat/32768/iterations:1/real_time", [(5.0, 8.0), (5.0, 6.0)]),
                ("BM_LibsshChannelLoop/iterations:1/real_time", [(4.0, 5.0), (4.0, 5.0)]),
                ("BM_OpenSshTtyCat/iterations:1/real_time", [(6.0, 4.0), (6.0, 3.0)]),
                ("BM_Alone", [(1.0, None)])]
        report = {"benchmarks": [
            {"name": n, "run_name": n, "run_type": "iteration", "real_time": t, "time_unit": "ms",
             **({"CPU ms/MB": c} if c is not None else {})} for n, times in runs for t, c in times]}
        s = results.from_gbench("ssh_shell", report)
        cpu = {(row[0], row[1]): row[2] for row in s.rows if "CPU" in row[0]}
        shell = "BM_CorvaneShellCat/32768/iterations:1/real_time, CPU per MB"
        self.assertEqual(cpu, {(shell, "`ssh -tt`'s own process"): "2.00×",
                               (shell, "—"): "6.00 ms · 7.00 ms · 8.00 ms",
                               ("BM_LibsshChannelLoop/iterations:1/real_time, CPU per MB", "—"): "5.00 ms",
                               ("BM_OpenSshTtyCat/iterations:1/real_time, CPU per MB", "—"): "3.00 ms · 3.50 ms · 4.00 ms"})


if __name__ == "__main__":
    unittest.main()
