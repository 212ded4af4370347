// The stored appearance, set before anything is drawn so a dark page never flashes light.
try {
  var thT = localStorage.getItem('thTheme');
  if (thT === 'light' || thT === 'dark') document.documentElement.setAttribute('data-theme', thT);
} catch (e) {}
