"""Console rendering of a fit result through a real rich console."""

import io
import types

import pytest
from core_samples import make_results
from rich.console import Console, Group
from rich.table import Table
from rich.text import Text

import kem.ui.printing as printing
from kem_sae.core.containers import RandomEffect, SAEResults, SAEStats


def render(result, width):
    buffer = io.StringIO()
    Console(file=buffer, width=width, color_system=None, force_terminal=False).print(result)
    return buffer.getvalue().splitlines()


def squeeze(lines):
    """Each line with its frame stripped and its runs of blanks collapsed."""
    return [" ".join(line.strip("│╭╮╰╯─ ").split()) for line in lines]


@pytest.fixture
def panel_calls(monkeypatch):
    """Record what the rendering hands to the sibling package's panel maker."""
    calls = []
    real = printing.make_panel

    def spy(contents, **kwargs):
        calls.append(types.SimpleNamespace(contents=contents, **kwargs))
        return real(contents, **kwargs)

    monkeypatch.setattr(printing, "make_panel", spy)
    return calls


@pytest.mark.parametrize("width", [21, 80, 200])
def test_renders_at_any_width(width):
    lines = render(make_results(), width)
    assert lines and all(len(line) <= width for line in lines)


def test_lines_that_carry_meaning():
    lines = squeeze(render(make_results(), 200))
    assert lines[0] == "SAE: Fay-Herriot (REML) - MSE: Analytical - Area Level"
    for expected in (
        "Method REML Log Likelihood -123.4568",
        "No. Areas 3 AIC 256.9000",
        "No. Obs 180 BIC 270.1000",
        "ICC 0.2500 KIC 262.2000",
        "Term Estimate Std.Err z p-value [0.025 0.975]",
        "Intercept 1.2346 0.1000 12.35 0.0000 1.0386 1.4306",
        # caller-given names are shown as written, never parsed as markup
        "region_[north] -0.5000 0.2500 -2.00 0.0499 -0.9900 -0.0100",
        "[/x] 0.1000 0.0500 1.96 0.0500 0.0020 0.1980",
        "x_nan 0.0000 0.0000 nan nan 0.0000 0.0000",
    ):
        assert expected in lines
    text = "\n".join(render(make_results(), 200))
    assert "Random Effects: Area (Normal) Sigma: 0.5000  Sigma²: 0.2500" in text
    assert "0.3123" not in text and "0.7777" not in text  # sigma_u and sigma_e are not shown


def test_random_effect_list_term_and_bracketed_titles():
    r = make_results(random_effects=RandomEffect(["Area", "Region"], "Normal", 0.5, 0.0),
                     model_type="EBP [boxcox] [/bold]", level="Unit Level")
    lines = squeeze(render(r, 200))
    assert lines[0] == "SAE: EBP [boxcox] [/bold] - Unit Level"
    assert any(line.startswith("Random Effects: ['Area', 'Region'] (Normal) Sigma: 0.5000") for line in lines)


def test_empty_fixed_effects_give_header_only():
    lines = squeeze(render(make_results(fixed_effects=[]), 120))
    header = lines.index("Term Estimate Std.Err z p-value [0.025 0.975]")
    assert set(lines[header + 1]) == {"━"}
    end = next(i for i, line in enumerate(lines) if line.startswith("Random Effects:"))
    assert lines[header + 2:end] == ["", ""]  # the table's bottom edge and the blank line: no rows


def test_panel_call_and_p_value_styles(panel_calls):
    r = make_results()
    render(r, 100)
    render(r, 100)  # nothing cached: every rendering builds and calls again
    assert len(panel_calls) == 2
    call = panel_calls[0]
    assert call.obj is r and call.kind == "estimate"
    assert call.title == "SAE: [bold]Fay-Herriot (REML) - MSE: Analytical[/bold] - Area Level"
    (content,) = call.contents
    assert isinstance(content, Group)
    grid, blank1, table, blank2, re_text = content.renderables
    assert isinstance(table, Table) and blank1.plain == "" and blank2.plain == ""
    assert re_text.plain == "Random Effects: Area (Normal) Sigma: 0.5000  Sigma²: 0.2500"
    p_cells = list(table.columns[4].cells)
    # 1e-10 and 0.0499 are significant; exactly 0.05 and NaN are not
    assert [c.style for c in p_cells] == ["bold red", "bold red", "", ""]
    assert all(isinstance(c, Text) for c in table.columns[0].cells)


def test_rich_console_yields_one_panel():
    r = make_results()
    gen = r.__rich_console__(None, None)
    assert isinstance(gen, types.GeneratorType)
    assert len(list(gen)) == 1


def test_rendering_failures_propagate_but_str_falls_back():
    r = make_results(stats=SAEStats(
        method="ML", n_obs=1, n_areas=1, sigma_u=0.0, sigma_e=0.0, log_likelihood=None,
        aic=0.0, bic=0.0, kic=0.0, icc=0.0))
    with pytest.raises(TypeError):
        render(r, 80)
    assert str(r) == repr(r)


def test_str_uses_the_result_width():
    r = make_results().set_print_width(60)
    lines = str(r).splitlines()
    assert max(map(len, lines)) == 60 and "SAE: Fay-Herriot" in lines[0]
    try:
        SAEResults.set_default_print_width(150)
        assert max(map(len, str(make_results()).splitlines())) == 150
    finally:
        SAEResults.set_default_print_width(None)
