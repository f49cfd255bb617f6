// One conversation at a time with the knowledge base that serves this page. What comes
// back is other people's words: it goes on the page as text, never as markup.
"use strict";

(function () {
  // What the screen's line editor lets be typed: the blank, the digits, the letters and
  // eleven marks, at most 150 of them. The line is kept to these as it is typed or
  // pasted, so that what shows is what the base keeps.
  const accepted = new Set(
    " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!():;',./?-");
  const longest = 150;
  // duvod's bearer token, when it asks for one: given by the user, kept for this tab
  // alone and only while it is open.
  const token_key = "duvod-token";

  const transcript = document.getElementById("transcript");
  const prompt = document.getElementById("prompt");
  const input = document.getElementById("line");
  const again = document.getElementById("again");
  const again_button = document.getElementById("new-conversation");
  const token_form = document.getElementById("token");
  const token_input = document.getElementById("token-value");
  const status = document.getElementById("status");
  let conversation = null;
  let busy = false;
  let starting = false;  // one conversation asked for at a time
  let following = true;  // the window shows the end of the transcript

  function typed(text) {
    let out = "";
    for (const c of text) if (accepted.has(c)) out += c;
    return out;
  }

  function at_end() {
    const page = document.documentElement;
    return page.scrollTop + page.clientHeight >= page.scrollHeight - 2;
  }

  function show_end() {
    const page = document.documentElement;
    window.scrollTo(0, page.scrollHeight);
    following = true;
  }

  function append(kind, text) {
    const row = document.createElement("div");
    row.className = kind;
    row.textContent = text;
    transcript.appendChild(row);
    show_end();
  }

  function trouble(text) {
    status.textContent = text;
  }

  function stored_token() {
    try {
      return window.sessionStorage.getItem(token_key) || "";
    } catch (e) {
      return "";
    }
  }

  function headers() {
    const out = {"Content-Type": "application/json"};
    const token = stored_token();
    if (token) out["Authorization"] = "Bearer " + token;
    return out;
  }

  async function request(method, path, body) {
    const response = await fetch(path, {
      method: method,
      headers: headers(),
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: "same-origin",
      mode: "same-origin",
      cache: "no-store",
    });
    let answer = null;
    try {
      answer = await response.json();
    } catch (e) {
      answer = null;
    }
    return {status: response.status, body: answer};
  }

  // One of the three things the bottom row can hold: the prompt, the way to a new
  // conversation, or the token field.
  function offer(what) {
    prompt.hidden = what !== prompt;
    input.disabled = what !== prompt;
    again.hidden = what !== again;
    token_form.hidden = what !== token_form;
    show_end();
    if (what === prompt) input.focus();
    if (what === again) again_button.focus();
    if (what === token_form) token_input.focus();
  }

  function finish() {
    conversation = null;
    offer(again);
  }

  function ask_for_token(text) {
    conversation = null;
    trouble(text);
    offer(token_form);
  }

  function refused(got) {
    if (got.status === 401) {
      const had = stored_token();
      try {
        window.sessionStorage.removeItem(token_key);
      } catch (e) {
        // nothing was kept
      }
      ask_for_token(had ? "duvod did not take that token." : "duvod asks for a token.");
      return true;
    }
    return false;
  }

  async function start() {
    if (starting) return;
    starting = true;
    trouble("");
    transcript.replaceChildren();
    try {
      const got = await request("POST", "/v1/conversations", {});
      if (refused(got)) return;
      if (got.status !== 201 || !got.body) {
        trouble((got.body && got.body.error) || "duvod answered " + got.status);
        finish();
        return;
      }
      conversation = got.body.id;
      append("answer greeting", got.body.greeting);
      offer(prompt);
    } catch (e) {
      trouble("duvod cannot be reached");
      finish();
    } finally {
      starting = false;
    }
  }

  async function say(line) {
    busy = true;
    append("said", line);
    try {
      const got = await request("POST", "/v1/conversations/" + conversation, {line: line});
      if (refused(got)) {
        // nothing more to do: the token field is up
      } else if (got.status === 200 && got.body) {
        trouble("");
        append("answer", got.body.answer);
        if (got.body.ended) finish();
      } else if (got.status === 404) {
        trouble("The conversation has ended.");
        finish();
      } else {
        trouble((got.body && got.body.error) || "duvod answered " + got.status);
      }
    } catch (e) {
      trouble("duvod cannot be reached");
    }
    busy = false;
    if (!input.disabled) input.focus();
  }

  // Whatever put text in the field (typing, dropping, composing), only the characters
  // the conversation takes stay, the caret where it was among them.
  function keep_typed() {
    const value = input.value;
    const kept = typed(value).slice(0, longest);
    if (kept === value) return;
    const caret = Math.min(typed(value.slice(0, input.selectionEnd)).length, kept.length);
    input.value = kept;
    input.setSelectionRange(caret, caret);
  }

  input.addEventListener("input", function (event) {
    if (!event.isComposing) keep_typed();
  });
  input.addEventListener("compositionend", keep_typed);

  // A paste is typed as the keys would be: the characters taken, up to the line's room.
  input.addEventListener("paste", function (event) {
    const data = event.clipboardData;
    if (!data) return;
    event.preventDefault();
    const start = input.selectionStart;
    const end = input.selectionEnd;
    const room = Math.max(0, longest - (input.value.length - (end - start)));
    input.setRangeText(typed(data.getData("text/plain")).slice(0, room), start, end, "end");
  });

  prompt.addEventListener("submit", function (event) {
    event.preventDefault();
    if (busy || conversation === null) return;
    const line = typed(input.value).slice(0, longest);
    input.value = "";
    say(line);
  });

  again.addEventListener("submit", function (event) {
    event.preventDefault();
    start();
  });

  token_form.addEventListener("submit", function (event) {
    event.preventDefault();
    const token = token_input.value.trim();
    if (!token) return;
    // A header carries only these; duvod's token is the first line of its file.
    if (!/^[\x20-\x7e]+$/.test(token)) {
      trouble("A token is made of printable ASCII characters.");
      return;
    }
    try {
      window.sessionStorage.setItem(token_key, token);
    } catch (e) {
      trouble("This browser keeps no session storage for the page.");
      return;
    }
    token_input.value = "";
    start();
  });

  window.addEventListener("scroll", function () {
    following = at_end();
  }, {passive: true});
  // A window made larger or smaller keeps showing the latest turn if it did.
  window.addEventListener("resize", function () {
    if (following) show_end();
  });

  // A page closed ends its conversation, as BYE would. A page brought back from the
  // browser's cache then offers a new one.
  window.addEventListener("pagehide", function () {
    if (conversation === null) return;
    fetch("/v1/conversations/" + conversation, {
      method: "DELETE",
      headers: headers(),
      credentials: "same-origin",
      mode: "same-origin",
      cache: "no-store",
      keepalive: true,
    }).catch(function () {});
    finish();
  });

  start();
})();
