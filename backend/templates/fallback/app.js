// The fallback page: a referee's lights or an athlete's declaration when the
// companion app is not available. Polls the server's state and submits with
// the last action ticket the server handed out.
(function () {
  'use strict';
  var body = document.body;
  var mode = body.getAttribute('data-mode') || 'index';
  var pick = function (selector) { return document.querySelector(selector); };
  var statusLine = pick('[data-status]');
  var loginForm = pick('[data-login-form]');
  var view = pick('[data-view]');
  var title = pick('[data-title]');
  var detail = pick('[data-detail]');
  var judgeBox = pick('[data-judge]');
  var athleteBox = pick('[data-athlete]');
  var actionToken = null;
  var lastState = null;
  var busy = false;
  // The answer of a failed login stays on screen until the next login try:
  // the poll's own "log in" answer would hide why the login failed.
  var loginAnswer = null;
  var LIFTS = { squat: 'Kyykky', bench: 'Penkkipunnerrus', deadlift: 'Maastanosto' };

  var token = null;
  var match = /(?:^#|&)token=([^&]+)/.exec(window.location.hash || '');
  if (match) {
    token = decodeURIComponent(match[1]);
    try { window.sessionStorage.setItem('rakto-fallback-token', token); } catch (e) { /* private mode */ }
    window.history.replaceState(null, '', window.location.pathname);
  } else {
    try { token = window.sessionStorage.getItem('rakto-fallback-token'); } catch (e) { token = null; }
  }

  function say(text) { statusLine.textContent = text || ''; }

  function headers(extra) {
    var h = { 'Accept': 'application/json' };
    if (token) h['Authorization'] = 'Bearer ' + token;
    for (var k in extra) { if (Object.prototype.hasOwnProperty.call(extra, k)) h[k] = extra[k]; }
    return h;
  }

  function call(method, url, payload, extra) {
    var options = { method: method, headers: headers(extra || {}), credentials: 'same-origin', cache: 'no-store' };
    if (payload !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(payload);
    }
    return fetch(url, options).then(function (response) {
      return response.json().catch(function () { return {}; }).then(function (data) {
        return { status: response.status, data: data || {} };
      });
    });
  }

  function kg(value) { return value === null || value === undefined ? '–' : String(value) + ' kg'; }

  function render(state) {
    if (loginAnswer !== null) { loginAnswer = null; say(''); }
    lastState = state;
    actionToken = state.action_token || null;
    view.hidden = false;
    loginForm.hidden = true;
    if (mode === 'judge') {
      judgeBox.hidden = false;
      var active = state.active;
      if (active) {
        title.textContent = active.name;
        detail.textContent = (LIFTS[active.lift_type] || active.lift_type) + ', ' + active.attempt + '. yritys, ' + kg(active.weight);
      } else {
        title.textContent = 'Ei nostajaa lavalla';
        detail.textContent = '';
      }
    } else {
      athleteBox.hidden = false;
      title.textContent = state.name || '';
      var w = state.window;
      detail.textContent = w
        ? (LIFTS[w.lift_type] || w.lift_type) + ': ilmoita ' + (w.attempt + 1) + '. yritys, aikaa ' + Math.max(0, Math.round(w.end_ts - state.server_time)) + ' s'
        : 'Ei avointa ilmoitusaikaa.';
    }
    var buttons = document.querySelectorAll('[data-decision], [data-submit]');
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = !actionToken || busy;
  }

  function refresh() {
    if (mode !== 'judge' && mode !== 'athlete') return Promise.resolve();
    return call('GET', '/api/fallback/' + mode + '/state').then(function (answer) {
      if (answer.status === 200) { render(answer.data); return; }
      actionToken = null;
      if (answer.status === 401 && mode === 'judge' && !token) {
        loginForm.hidden = false;
        view.hidden = true;
        if (loginAnswer !== null) return;
      }
      say(answer.data.error || ('Virhe ' + answer.status));
    }).catch(function () { if (loginAnswer === null) say('Palvelimeen ei saatu yhteyttä.'); });
  }

  function submit(payload) {
    if (!actionToken || busy) return;
    busy = true;
    var ticket = actionToken;
    actionToken = null;
    call('POST', '/api/fallback/' + mode + '/submit', payload, { 'X-RAKTO-Action': ticket }).then(function (answer) {
      var data = answer.data;
      if (answer.status === 200) {
        if (data.message) say(data.message);
        else if (mode === 'athlete') say('Ilmoitettu ' + kg(data.weight) + '.');
        else say('Tuomio tallennettu.');
      } else {
        say(data.error || data.message || ('Virhe ' + answer.status));
      }
    }).catch(function () { say('Palvelimeen ei saatu yhteyttä.'); }).then(function () {
      busy = false;
      return refresh();
    });
  }

  if (mode === 'index') {
    pick('[data-index]').hidden = false;
    return;
  }

  var decisionButtons = document.querySelectorAll('[data-decision]');
  for (var i = 0; i < decisionButtons.length; i++) {
    decisionButtons[i].addEventListener('click', function (event) {
      submit({ decision: event.currentTarget.getAttribute('data-decision') });
    });
  }
  athleteBox.addEventListener('submit', function (event) {
    event.preventDefault();
    var w = lastState && lastState.window;
    if (!w) return;
    var raw = athleteBox.querySelector('input[name=weight]').value.replace(',', '.');
    submit({ lift_type: w.lift_type, attempt: w.attempt, end_ts: w.end_ts, weightKg: raw });
  });
  loginForm.addEventListener('submit', function (event) {
    event.preventDefault();
    var credentials = {
      username: loginForm.querySelector('input[name=username]').value,
      password: loginForm.querySelector('input[name=password]').value
    };
    loginAnswer = null;
    call('POST', '/api/fallback/login', credentials).then(function (answer) {
      if (answer.status === 200) { say(''); refresh(); return; }
      loginAnswer = answer.data.error || answer.data.message || ('Virhe ' + answer.status);
      say(loginAnswer);
    }).catch(function () {
      loginAnswer = 'Palvelimeen ei saatu yhteyttä.';
      say(loginAnswer);
    });
  });

  refresh();
  window.setInterval(function () { if (!busy) refresh(); }, 1500);
})();
