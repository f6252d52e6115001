"""Markdown tables for run_benchmarks.py, and the figures in their cells."""

from statistics import median


def table(*headers):
    """Prints the head of a Markdown table: the column names and the rule."""
    row(*headers)
    print("|" + "---|" * len(headers))


def row(*cells):
    """Prints one Markdown table row; an empty cell is a single space."""
    print("|" + "|".join(f" {cell} " if cell else " " for cell in cells) + "|")


def spread(values, digits=2):
    """median (min-max) of a list."""
    fmt = f"{{:.{digits}f}}"
    if len(values) == 1:
        return fmt.format(values[0])
    return f"{fmt.format(median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def ratios(numerators, denominators):
    return [a / b for a, b in zip(numerators, denominators)]
