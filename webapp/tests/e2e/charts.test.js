// The charts follow the filters: what the daily chart and the heatmap hold after each change is
// compared with the sums of the matrix computed here, in node, with the page's own logic.
import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageOnStub } from '../support/stub-page.js';
import { syntheticPayload } from '../support/stub-service.js';
import { filterRows, rangeBounds } from '../../static/js/data.js';

const TODAY = new Date(Date.now() + 8 * 3600000).toISOString().slice(0, 10);
const payload = syntheticPayload(600, { today: TODAY, days: 90, agents: 3, models: 4 });
const sum = (rows) => rows.reduce((a, r) => a + r.tokens, 0);

describe('charts and filters', () => {
  let page;
  let problems;
  const opened = pageOnStub(
    { summaries: () => payload },
    {
      ready: () => window.vireonStats.chartsAt > 0 && window.vireonStats.pendingCharts === 0,
    },
  );
  before(() => ({ page, problems } = opened));

  // The daily chart's and the heatmap's data as drawn, once every chart is up to date.
  const drawn = async () => {
    await page.waitForFunction(() => window.vireonStats.pendingCharts === 0);
    return page.evaluate(async () => {
      const echarts = await import('/static/vendor/echarts.esm.min.js');
      const daily = echarts.getInstanceByDom(document.getElementById('chartDaily')).getOption();
      const heat = echarts.getInstanceByDom(document.getElementById('chartCalendar')).getOption();
      // Series removed by a redraw leave holes in the option the library gives back.
      const bars = daily.series.filter((s) => s && s.type === 'bar');
      return {
        days: daily.xAxis[0].data,
        bars: bars.map((s) => s.id),
        barTokens: bars.reduce((a, s) => a + s.data.reduce((x, v) => x + v, 0), 0),
        slider: daily.dataZoom.find((z) => z && z.type === 'slider').show,
        heatTokens: heat.series.find(Boolean).data.reduce((a, d) => a + d[1], 0),
      };
    });
  };
  const pickRange = (r) => page.click(`#rangeSeg button[data-range="${r}"]`);

  it('shows the sums of the chosen period and agent, and follows every change back', async () => {
    let d = await drawn();
    assert.equal(d.barTokens, sum(payload.matrix));
    assert.equal(d.heatTokens, sum(payload.matrix));
    assert.equal(d.bars.length, 3);
    assert.equal(d.slider, d.days.length > 60);

    await pickRange('7d');
    d = await drawn();
    const week = sum(filterRows(payload.matrix, { bounds: rangeBounds('7d', TODAY) }));
    assert.deepEqual([d.days.length, d.barTokens, d.heatTokens, d.slider], [7, week, week, false]);

    await pickRange('30d');
    d = await drawn();
    assert.equal(d.barTokens, sum(filterRows(payload.matrix, { bounds: rangeBounds('30d', TODAY) })));

    // Back to a period drawn before: the chart must not keep the one in between.
    await pickRange('7d');
    d = await drawn();
    assert.equal(d.barTokens, week);

    await page.selectOption('#agentFilter', 'agent-1');
    d = await drawn();
    assert.deepEqual(d.bars, ['agent:agent-1']);
    assert.equal(
      d.barTokens,
      sum(filterRows(payload.matrix, { bounds: rangeBounds('7d', TODAY), agents: new Set(['agent-1']) })),
    );

    await page.click('#resetFilters');
    d = await drawn();
    assert.equal(d.barTokens, sum(payload.matrix));
    assert.equal(d.bars.length, 3);
    assert.deepEqual(problems, []);
  });
});
