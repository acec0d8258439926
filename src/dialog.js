// The page's one modal dialog and the red error labels of the login forms.
// Every text reaches the page as text, never as markup.
import { error, errorText } from './common.js';

let modal = null;
let lastErrorLabel = null;
// The options of the showing that is open, or null.
let current = null;
// Mandatory notices that another showing replaced before the player answered
// them, the latest last; each comes back when the showing over it closes.
const replacedNotices = [];

function displayed(element, shown) {
  if (element) element.style.display = shown ? 'block' : 'none';
}

function given(text) {
  return text !== undefined && text !== null && String(text) !== '';
}

export function initDialog() {
  modal = {
    panel: document.getElementById('dialogPanel'),
    close: document.getElementById('btn-dialog-close'),
    no: document.getElementById('btn-dialog-no'),
    yes: document.getElementById('btn-dialog-yes'),
    ok: document.getElementById('btn-dialog-ok'),
    title: document.getElementById('text-title'),
    message: document.getElementById('text-message'),
  };
  for (const button of [modal.close, modal.no, modal.yes, modal.ok]) {
    if (button) button.onclick = closingWith(null);
  }
}

function isOpen() {
  return !!modal && !!modal.panel && modal.panel.style.display !== 'none';
}

// After the player closed a showing: a mandatory notice that it had replaced
// comes back, unless the callback has opened another showing meanwhile.
function bringBackReplaced() {
  if (isOpen() || replacedNotices.length === 0) return;
  show(replacedNotices.pop());
}

// Closes the modal first, then runs the callback when it is a function.
function closingWith(callback) {
  return () => {
    hide();
    try {
      if (typeof callback === 'function') callback();
    } finally {
      bringBackReplaced();
    }
  };
}

// options: title, message, mode ("ok" or yes/no), okText, yesText, noText,
// onOk, onYes, onNo, showClose (false hides the close button), mandatory
// (true: a notice the player must answer; a showing that replaces it does not
// drop it, it is shown again once that showing closes).
export function show(options = {}) {
  if (!modal || !modal.panel) return;
  const o = options || {};
  if (current && current !== o && current.mandatory === true && isOpen()) replacedNotices.push(current);
  current = o;
  modal.panel.style.display = 'block';
  modal.panel.style.opacity = '1';
  modal.panel.style.pointerEvents = 'auto';

  if (modal.title && given(o.title)) modal.title.textContent = String(o.title);
  if (modal.message && given(o.message)) modal.message.textContent = String(o.message);

  if (o.mode === 'ok') {
    if (modal.ok) {
      modal.ok.textContent = given(o.okText) ? String(o.okText) : '确定';
      modal.ok.onclick = closingWith(o.onOk);
    }
    displayed(modal.ok, true);
    displayed(modal.yes, false);
    displayed(modal.no, false);
  } else {
    displayed(modal.ok, false);
    if (modal.yes) {
      modal.yes.textContent = given(o.yesText) ? String(o.yesText) : '同意';
      modal.yes.onclick = closingWith(o.onYes);
    }
    if (modal.no) {
      modal.no.textContent = given(o.noText) ? String(o.noText) : '拒绝';
      modal.no.onclick = closingWith(o.onNo);
    }
    displayed(modal.yes, true);
    displayed(modal.no, true);
  }

  if (modal.close) modal.close.onclick = closingWith(null);
  displayed(modal.close, o.showClose !== false);
}

export function hide() {
  if (!modal || !modal.panel) return;
  current = null;
  modal.panel.style.display = 'none';
  modal.panel.style.opacity = '0';
  modal.panel.style.pointerEvents = 'none';
}

// Shows a message in a red error label (hiding the label shown before) and logs it.
export function showErrorTip(message, label, color) {
  if (lastErrorLabel) lastErrorLabel.style.display = 'none';
  const text = given(message) ? errorText(message).replace('参数错误：', '') : '';
  if (label) {
    label.style.display = 'block';
    if (color) label.style.color = color;
    label.textContent = text;
    // The label shows two lines at most; the whole text stays at hand.
    label.title = text;
    lastErrorLabel = label;
  }
  error(text);
}

// Hides the given label, or the one shown last; its text stays.
export function clearErrorTip(label) {
  const target = label || lastErrorLabel;
  if (target) target.style.display = 'none';
}
