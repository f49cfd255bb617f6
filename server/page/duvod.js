// One conversation with the knowledge base that serves this page. What comes back is
// other people's words: it goes on the page as text, never as markup.
"use strict";

(function () {
  const transcript = document.getElementById("transcript");
  const form = document.getElementById("prompt");
  const input = document.getElementById("line");
  const status = document.getElementById("status");
  let conversation = null;
  let busy = false;

  function append(kind, text) {
    const row = document.createElement("div");
    row.className = kind;
    row.textContent = text;
    transcript.appendChild(row);
    row.scrollIntoView({block: "end"});
    return row;
  }

  function trouble(text) {
    status.textContent = text;
  }

  async function post(path, body) {
    const response = await fetch(path, {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(body),
      credentials: "same-origin",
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

  function finish() {
    conversation = null;
    input.disabled = true;
    document.body.classList.add("ended");
  }

  async function start() {
    try {
      const got = await post("/v1/conversations", {});
      if (got.status !== 201 || !got.body) {
        trouble((got.body && got.body.error) || "duvod answered " + got.status);
        finish();
        return;
      }
      conversation = got.body.id;
      append("answer greeting", got.body.greeting);
      input.focus();
    } catch (e) {
      trouble("duvod cannot be reached");
      finish();
    }
  }

  async function say(line) {
    busy = true;
    append("said", line);
    try {
      const got = await post("/v1/conversations/" + conversation, {line: line});
      if (got.status === 200 && got.body) {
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

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    if (busy || conversation === null) return;
    const line = input.value;
    input.value = "";
    say(line);
  });

  start();
})();
