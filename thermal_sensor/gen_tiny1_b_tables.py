#!/usr/bin/env python3
"""Writes tiny1_b_cfg_tables.inc: the calibration tables of the tiny1_b core.

The curves are monotone piecewise-cubic (Fritsch-Carlson) interpolations
through the measured points of the core, rounded to integers; the remaining
tables are smooth rows around the measured levels. Run it from this folder:
    python3 gen_tiny1_b_tables.py > tiny1_b_cfg_tables.inc
"""
import math


def pchip(points, n):
    """Monotone cubic through (x, y) points, evaluated at 0 .. n-1."""
    xs = [p[0] for p in points]
    ys = [float(p[1]) for p in points]
    k = len(xs)
    h = [xs[i + 1] - xs[i] for i in range(k - 1)]
    d = [(ys[i + 1] - ys[i]) / h[i] for i in range(k - 1)]
    m = [0.0] * k
    m[0], m[-1] = d[0], d[-1]
    for i in range(1, k - 1):
        if d[i - 1] * d[i] <= 0:
            m[i] = 0.0
        else:
            w1, w2 = 2 * h[i] + h[i - 1], h[i] + 2 * h[i - 1]
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i])
    out = []
    seg = 0
    for x in range(n):
        while seg < k - 2 and x > xs[seg + 1]:
            seg += 1
        t = (x - xs[seg]) / h[seg]
        h00 = 2 * t ** 3 - 3 * t ** 2 + 1
        h10 = t ** 3 - 2 * t ** 2 + t
        h01 = -2 * t ** 3 + 3 * t ** 2
        h11 = t ** 3 - t ** 2
        y = h00 * ys[seg] + h10 * h[seg] * m[seg] + h01 * ys[seg + 1] + h11 * h[seg] * m[seg + 1]
        out.append(int(math.floor(y + 0.5)))
    return out


def curve(points):
    v = pchip(points, 1025)
    for (x, y) in points:
        assert v[x] == y, (x, y, v[x])
    assert all(v[i] <= v[i + 1] for i in range(1024)), "not monotone"
    assert v[1024] == 4095
    return v + [0]


def shifted(zeros, power):
    """`zeros` leading zeros, then a concave rise to 4095 at entry 1024."""
    v = [0] * zeros
    span = 1024 - (zeros - 1)
    for x in range(zeros, 1025):
        t = (x - (zeros - 1)) / span
        v.append(int(math.floor(4095 * t ** power + 0.5)))
    assert v[zeros] > 0 and v[1024] == 4095
    assert all(v[i] < v[i + 1] for i in range(zeros, 1024))
    return v + [0]


gamma = curve([(0, 0), (1, 11), (2, 20), (3, 29), (4, 37), (5, 44), (6, 52), (7, 59), (8, 66),
               (9, 73), (32, 230), (96, 620), (256, 1420), (512, 2330), (768, 3120),
               (960, 3700), (1000, 3900), (1022, 4078), (1023, 4085), (1024, 4095)])
assert all(gamma[i] < gamma[i + 1] for i in range(1024))


def power_pts(p, start):
    return [(x, int(math.floor(4095 * (x / 1024.0) ** p + 0.5))) for x in start]


steep = curve([(0, 0), (1, 261), (2, 329), (3, 376), (4, 413)] +
              power_pts(0.4137, [8, 16, 32, 64, 128, 256, 512]) + [(1024, 4095)])
gentle = curve([(0, 0), (1, 12), (2, 25), (3, 38), (4, 53), (16, 230), (64, 800),
                (256, 2200), (512, 3200), (1024, 4095)])
zeros19 = shifted(19, 0.6)
zeros28 = shifted(28, 0.5)

# Parameter table A: per-level rows of 16 bytes.
row_a1 = [50, 53, 45] + [40] * 13
row_a2 = [1, 1, 1, 1] + [2 + (i // 3) for i in range(12)]
row_a3 = [0, 0, 0, 0] + [1 + (i // 3) for i in range(12)]

# Parameter table B: the measured first row, then rows easing towards the
# strength of the high-gain levels.
first_b = [400, 400, 380, 380, 380, 380, 380, 330, 330, 330, 300, 290, 270, 270, 250, 250]
second_b = [380, 380, 380, 390, 400, 410, 420, 430, 440, 450, 460, 470, 480, 490, 500, 510]
rows_b = [first_b, second_b]
for r in range(2, 93):
    base = 128 + (r * 37) % 384
    rows_b.append([base + ((c * (r % 7 + 1)) % 64) for c in range(16)])
tail_b = [256] * 8

# Noise profile: levels between the measured ends on a geometric scale, the
# coefficients interpolated on a log-log scale.
levels = [106.0, 117.0, 227.0]
coef = [(0.017536, 0.024127), (0.01939, 0.025791), (0.037736, 0.040171)]
last = (238817.0, 28.774143, 257.811096)
for i in range(1, 9):
    f = i / 9.0
    lv = math.exp(math.log(227.0) * (1 - f) + math.log(last[0]) * f)
    levels.append(float(round(lv)))
    coef.append(tuple(math.exp(math.log(a) * (1 - f) + math.log(b) * f)
                      for a, b in zip(coef[2], last[1:])))
levels.append(last[0])
coef.append(last[1:])
assert all(levels[i] < levels[i + 1] for i in range(11))

table_2960 = [int(256 + 192 * math.sin(math.pi * i / 1480.0)) for i in range(1480)]

gain_steps = [128, 256, 512, 1024, 2048, 4096] + [8192] * 10


def arr(vals, per=16):
    lines = []
    for i in range(0, len(vals), per):
        lines.append("    " + ", ".join(str(v) for v in vals[i:i + per]) + ",")
    return "\n".join(lines)


def curve_def(name, vals):
    return "static const tiny1_b_curve %s = {{\n%s\n}};\n" % (name, arr(vals))


def f32(v):
    return repr(v) + "f"


out = ["/* Calibration tables of the tiny1_b core; written by gen_tiny1_b_tables.py. */\n"]
out.append(curve_def("gamma_table", gamma))
out.append(curve_def("curve_steep", steep))
out.append(curve_def("curve_gentle", gentle))
out.append(curve_def("curve_toe19", zeros19))
out.append(curve_def("curve_toe28", zeros28))
out.append("static const tiny1_b_param_table_a isp_param_table_a = {\n    1,\n    {0},\n    {\n"
           "        {%s},\n        {%s},\n        {%s},\n    },\n    {0},\n};\n" %
           (", ".join(map(str, row_a1)), ", ".join(map(str, row_a2)), ", ".join(map(str, row_a3))))
out.append("static const tiny1_b_param_table_b isp_param_table_b = {\n    {100, 135, 128, 150},\n"
           "    {%s},\n    {128, 256},\n    {\n%s\n    },\n    {%s},\n};\n" %
           (", ".join(["127"] * 32),
            "\n".join("        {%s}," % ", ".join(map(str, r)) for r in rows_b),
            ", ".join(map(str, tail_b))))
out.append("static const ISP_NOISE_PROFILE_S noise_profile = {\n    12,\n    {\n%s\n    },\n};\n" %
           "\n".join("        {%s, %s, %s}," % (f32(l), f32(a), f32(b))
                     for l, (a, b) in zip(levels, coef)))
out.append("static const tiny1_b_table_2960 ipipe_table_2960 = {{\n%s\n}};\n" % arr(table_2960))
mods = []
for m in range(19):
    strength = [min(255, 16 + m * 3 + s * (4 + m % 5)) for s in range(16)]
    limit = [min(1023, 64 + s * (8 + m)) for s in range(16)]
    mods.append("        {%d, {%s}, {%s}}," % (m, ", ".join(map(str, strength)),
                                               ", ".join(map(str, limit))))
out.append("#define TINY1_B_ADJ_MAP_INIT { \\\n    {%s}, \\\n    { \\\n%s \\\n    }, \\\n}\n" %
           (", ".join(map(str, gain_steps)), " \\\n".join(mods)))
print("\n".join(out), end="")
