// Starts the summary request while the page's modules and the chart library still load; the
// dashboard takes this reply for its first render instead of asking again.
(function () {
  'use strict';
  try {
    window.vireonEarlySummary = fetch('/api/summary', { cache: 'no-store' }).then(
      function (res) {
        return res.text().then(function (text) {
          return { status: res.status, ok: res.ok, text: text };
        });
      },
      function () {
        return null;
      }
    );
  } catch (e) {
    window.vireonEarlySummary = null;
  }
})();
