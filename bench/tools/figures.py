"""The PNG figures of run_benchmarks.py, drawn with matplotlib once every
section has run."""

import os
from statistics import median

from measuring import CONTAINERS, processor_count
from tables import ratios


def pyplot():
    """matplotlib's pyplot on the file-only backend (Debian's python3-matplotlib)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.rcParams.update({"font.size": 10, "axes.grid": True, "grid.alpha": 0.3, "figure.dpi": 110})
    return plt


def median_and_bars(series):
    """For lists of values: their medians and the error bars from each
    median to the list's min and max, as matplotlib's yerr takes them."""
    mids = [median(values) for values in series]
    return mids, [[m - min(v) for m, v in zip(mids, series)], [max(v) - m for m, v in zip(mids, series)]]


def figure(ctx, name, draw, *args):
    """Prints the image link of figure `name` and has draw(*args) return it
    once every section has run. A child's peak resident set counts the pages
    this process has when it forks the child, so matplotlib (tens of MiB) is
    loaded only after the last command is measured."""
    if not ctx.figures:
        return
    path = os.path.join(ctx.figures, name)
    print(f"![{name}]({os.path.relpath(path, ctx.figures_base)})\n")
    ctx.pending_figures.append((path, draw, args))


def draw_figures(ctx):
    for path, draw, args in ctx.pending_figures:
        fig = draw(*args)
        fig.savefig(path, bbox_inches="tight")
        pyplot().close(fig)


def draw_own_cost(found, old):
    plt = pyplot()
    from matplotlib.ticker import FixedLocator, FormatStrFormatter, NullLocator

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.6))
    builds = [("worker", "this build")] + ([(old, "baseline")] if old else [])
    series = [(model, key, label) for model in ("plain", "heavy") for key, label in builds]
    width = 0.8 / len(series)
    colours = {"plain": ("#4c72b0", "#a5b8d8"), "heavy": ("#dd8452", "#eec1a8")}
    for ax, against, title, target in (
            (axes[0], "ffmpeg", "worker / ffmpeg alone", (1.3, "target, plain model, FLAC: 1.3")),
            (axes[1], "engine", "worker / engine alone (all windows in one group)", (1.05, "target, heavy model: 1.05"))):
        for i, (model, key, label) in enumerate(series):
            for j, container in enumerate(CONTAINERS):
                r = ratios(found[model, container][key], found[model, container][against])
                [mid], bars = median_and_bars([r])
                x = j + (i - (len(series) - 1) / 2) * width
                ax.bar(x, mid, width, color=colours[model][0 if key == "worker" else 1],
                       label=f"{model} model, {label}" if j == 0 else None)
                ax.errorbar(x, mid, yerr=bars, color="#333333", capsize=2, linewidth=0.8)
                ax.annotate(f"{mid:.2f}", (x, max(r)), xytext=(0, 2), textcoords="offset points",
                            ha="center", va="bottom", fontsize=7)
        value, text = target
        ax.axhline(value, color="#555555", linestyle="--", linewidth=1, label=text)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_xticks(range(len(CONTAINERS)), ["AAC (m4a)" if c == "m4a" else c.upper() for c in CONTAINERS])
        ax.set_title(title)
        ax.set_ylabel("ratio of wall times")
        ax.grid(axis="x", visible=False)
    axes[0].set_yscale("log")
    top = max(max(ratios(r["worker"], r["ffmpeg"])) for r in found.values())
    axes[0].set_ylim(0.8, top * 1.6)
    ticks = [t for t in (1, 1.3, 2, 5, 10, 20, 50, 100, 200) if t < top * 1.6]
    axes[0].yaxis.set_major_locator(FixedLocator(ticks))
    axes[0].yaxis.set_major_formatter(FormatStrFormatter("%g"))
    axes[0].yaxis.set_minor_locator(NullLocator())
    axes[1].set_ylim(bottom=0.9)
    # The bars once, then each panel's target.
    shown_in_legend = {}
    for ax in axes:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            shown_in_legend.setdefault(label, handle)
    labels = [f"{model} model, {label}" for model, _, label in series]
    labels += [text for text in shown_in_legend if text.startswith("target")]
    fig.legend([shown_in_legend[t] for t in labels], labels, loc="lower center", ncol=3, fontsize=8,
               frameon=False)
    fig.suptitle(f"Own cost on the one-hour recording, {processor_count()} processors "
                 "(median of the rounds; lines: min-max)")
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    return fig


def draw_scaling(drawn):
    plt = pyplot()
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    ks = [k for k, _ in drawn]
    for ax, value, label in ((axes[0], lambda r: r.wall, "wall s"), (axes[1], lambda r: r.cpu, "CPU s (user + system)")):
        for name, text, colour, marker, offset in (
                ("worker", "worker", "#4c72b0", "o", (-6, -12)),
                ("peer", "peer (Node.js binding, 30 s chunks)", "#c44e52", "s", (6, 4))):
            mid, bars = median_and_bars([[value(r) for r in runs[name]] for _, runs in drawn])
            ax.errorbar(ks, mid, yerr=bars, color=colour, marker=marker, capsize=3, label=text)
            for k, m in zip(ks, mid):
                ax.annotate(f"{m:.0f}", (k, m), xytext=offset, textcoords="offset points", fontsize=8, color=colour,
                            ha="right" if offset[0] < 0 else "left")
        ax.set_xscale("log", base=2)
        ax.set_xlim(ks[0] / 1.3, ks[-1] * 1.3)
        ax.set_xticks(ks, [str(k) for k in ks])
        ax.minorticks_off()
        ax.set_xlabel("processors (taskset)")
        ax.set_ylabel(label)
        ax.set_ylim(0, ax.get_ylim()[1] * 1.08)
    first = median([r.wall for r in drawn[0][1]["worker"]])
    axes[0].plot(ks, [first * ks[0] / k for k in ks], color="#999999", linestyle=":", label="worker at 2, divided evenly")
    axes[0].set_title("wall time")
    axes[1].set_title("processor time")
    axes[0].legend(fontsize=8)
    fig.suptitle("Heavy model, one-hour recording")
    return fig


def draw_memory(drawn):
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(6, 3.8))
    hours = [h for h, _, _ in drawn]
    mid, bars = median_and_bars([p for _, _, p in drawn])
    ax.errorbar(hours, mid, yerr=bars, color="#4c72b0", marker="o", capsize=3, label="worker, plain model")
    for h, m in zip(hours, mid):
        ax.annotate(f"{m:.0f} MiB", (h, m), xytext=(0, 8), textcoords="offset points", ha="center", fontsize=8)
    ax.set_xticks(hours, [label for _, label, _ in drawn])
    ax.set_xlim(-0.3, hours[-1] + 0.3)
    ax.set_xlabel("recording length")
    ax.set_ylabel("peak resident set, MiB")
    ax.set_ylim(0, max(max(p) for _, _, p in drawn) * 1.3)
    ax.set_title(f"Peak memory against input length, {processor_count()} processors")
    ax.legend(fontsize=8, loc="lower right")
    return fig
