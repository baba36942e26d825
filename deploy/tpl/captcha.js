// The captcha page's small helpers; the page works without them.
//  - The answer is compared exactly with a lower-case text, so it is
//    lower-cased (and trimmed) before the form is posted.
//  - "New picture" is a link to a new captcha, which works without script;
//    with script it asks /get for the same captcha again with a
//    cache-busting parameter instead: same characters, a new drawing, and
//    the visitor keeps their place in the page. Each captcha can be drawn
//    only a few times; once a redraw is refused, the link's new captcha is
//    loaded instead, so the visitor never sits before a broken picture.
(function () {
  'use strict';

  var form = document.getElementById('captcha-form');
  var img = document.getElementById('captcha');
  var answer = document.getElementById('value');
  var reload = document.getElementById('reload');
  var hash = form ? form.elements.namedItem('hash') : null;
  if (!form || !img || !answer) return;

  form.addEventListener('submit', function () {
    answer.value = answer.value.trim().toLowerCase();
  });

  if (!reload || !hash) return;
  var redrawn = false;
  img.addEventListener('error', function () {
    if (redrawn) window.location.assign(reload.href);
  });
  reload.addEventListener('click', function (event) {
    event.preventDefault();
    redrawn = true;
    var url = new URL(img.getAttribute('src'), document.baseURI);
    url.searchParams.set('hash', hash.value);
    url.searchParams.set('t', String(Date.now()));
    img.src = url.href;
    answer.value = '';
    answer.focus();
  });
})();
