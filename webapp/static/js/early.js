// Runs before the page's modules. Starts the summary request while the modules and the chart
// library still load; the dashboard takes this reply for its first render instead of asking again.
(function () {
  'use strict';
  // The remembered theme is applied before the first paint, so a light page never flashes dark.
  try {
    var saved = JSON.parse(localStorage.getItem('vireon.view') || '{}');
    if (saved.theme === 'light') document.documentElement.dataset.theme = 'light';
  } catch (e) {
    /* no remembered theme */
  }
  try {
    window.vireonEarlySummary = fetch('/api/summary', { cache: 'no-store' }).then(
      function (res) {
        return res.text().then(function (text) {
          return { status: res.status, ok: res.ok, text: text };
        });
      },
      function () {
        return null;
      },
    );
  } catch (e) {
    window.vireonEarlySummary = null;
  }
})();
