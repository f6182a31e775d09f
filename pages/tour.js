// Three-step guided tour over the dashboard, shown until the user finishes or skips it once.
// Puts `startTourIfUnseen` on the window; the dashboard's boot calls it.
(function () {
  "use strict";

  const STEPS = [
    {
      target: "process",
      title: "1. Process new statements",
      body:
        "Click here to pick the CSV or PDF statements you downloaded from your banks — or use " +
        "Process Folder to bring in a whole folder at once. The app routes each transaction to " +
        "its actual month.",
      side: "below",
    },
    {
      target: "table",
      title: "2. Review and edit transactions",
      body:
        "Every row has a Recat and Delete button (current month only). When you recategorize, " +
        "the app remembers and applies it to future months automatically.",
      side: "above",
    },
    {
      target: "months",
      title: "3. Browse history",
      body: "Switch months here. Older months are frozen — view-only, never auto-edited.",
      side: "below",
    },
  ];
  const MARGIN = 12;

  function core() {
    const dkt = window.__DKT__;
    return dkt && dkt.core && typeof dkt.core.invoke === "function" ? dkt.core : null;
  }

  async function isDue() {
    const c = core();
    if (!c) return false;
    try {
      const config = await c.invoke("get_config", {});
      return !!config && config.tour_seen === false;
    } catch (e) {
      return false;
    }
  }

  // A failed mark only means the tour comes again at the next start.
  async function markSeen() {
    const c = core();
    if (!c) return;
    try {
      await c.invoke("set_tour_seen", {});
    } catch (e) {
      // ignored on purpose
    }
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const twoFrames = () =>
    new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

  function styled(tag, style, text) {
    const el = document.createElement(tag);
    Object.assign(el.style, style);
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function placeTooltip(tip, rect, preferred) {
    const width = tip.offsetWidth;
    const height = tip.offsetHeight;
    const winW = window.innerWidth;
    const winH = window.innerHeight;
    let side = preferred;
    if (side === "below" && rect.bottom + MARGIN + height > winH - MARGIN) side = "above";
    if (side === "above" && rect.top - MARGIN - height < MARGIN) side = "below";
    let top = side === "below" ? rect.bottom + MARGIN : rect.top - height - MARGIN;
    let left = Math.min(rect.left, winW - width - MARGIN);
    left = Math.max(left, MARGIN);
    top = Math.min(top, winH - height - MARGIN);
    top = Math.max(top, MARGIN);
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
    tip.dataset.side = side;
  }

  function highlightFor(rect) {
    return styled("div", {
      position: "fixed",
      left: `${rect.left - 6}px`,
      top: `${rect.top - 6}px`,
      width: `${rect.width + 12}px`,
      height: `${rect.height + 12}px`,
      borderRadius: "8px",
      boxShadow: "0 0 0 9999px rgba(20,22,26,.55)",
      zIndex: "9000",
      pointerEvents: "none",
    });
  }

  function button(text, style) {
    const b = styled(
      "button",
      Object.assign(
        {
          marginLeft: "8px",
          padding: "6px 12px",
          borderRadius: "6px",
          font: "inherit",
          fontSize: "13px",
          cursor: "pointer",
        },
        style,
      ),
      text,
    );
    b.type = "button";
    return b;
  }

  function tooltipFor(index, step) {
    const tip = styled("div", {
      position: "fixed",
      zIndex: "9001",
      background: "#ffffff",
      border: "1px solid #E8E0D0",
      borderRadius: "10px",
      padding: "14px 18px",
      maxWidth: "320px",
      boxSizing: "border-box",
      boxShadow: "0 12px 32px rgba(60,40,20,0.18)",
      font: '14px -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif',
      lineHeight: "1.45",
      visibility: "hidden",
    });
    tip.className = "tour-tooltip";
    tip.appendChild(
      styled(
        "div",
        {
          font: '600 15px Georgia, "DejaVu Serif", serif',
          color: "#C97559",
          marginBottom: "6px",
        },
        step.title,
      ),
    );
    tip.appendChild(styled("div", { color: "#3C342B" }, step.body));
    const row = styled("div", {
      display: "flex",
      alignItems: "center",
      justifyContent: "space-between",
      marginTop: "12px",
    });
    row.appendChild(
      styled("span", { fontSize: "12px", color: "#75695C" }, `${index + 1} of ${STEPS.length}`),
    );
    const buttons = styled("div", { display: "flex" });
    const skip = button("Skip tour", {
      background: "#ffffff",
      color: "#75695C",
      border: "1px solid #E8E0D0",
    });
    skip.className = "tour-skip";
    const next = button(index === STEPS.length - 1 ? "Done" : "Next →", {
      background: "#C97559",
      color: "#ffffff",
      border: "1px solid #C97559",
    });
    next.className = "tour-next";
    buttons.append(skip, next);
    row.appendChild(buttons);
    tip.appendChild(row);
    return { tip, skip, next };
  }

  async function showStep(index, finish) {
    const step = STEPS[index];
    const target = step && document.querySelector(`[data-tour-step="${step.target}"]`);
    if (!target) {
      finish();
      return;
    }
    target.scrollIntoView({ behavior: "instant", block: "center", inline: "nearest" });
    await twoFrames();
    const rect = target.getBoundingClientRect();
    const highlight = highlightFor(rect);
    highlight.className = "tour-highlight";
    const { tip, skip, next } = tooltipFor(index, step);
    document.body.append(highlight, tip);
    placeTooltip(tip, rect, step.side);
    tip.style.visibility = "visible";
    const close = () => {
      highlight.remove();
      tip.remove();
    };
    skip.addEventListener("click", () => {
      close();
      markSeen();
    });
    next.addEventListener("click", () => {
      close();
      showStep(index + 1, finish);
    });
  }

  window.startTourIfUnseen = async function startTourIfUnseen() {
    if (!(await isDue())) return;
    await sleep(400);
    showStep(0, markSeen);
  };
})();
