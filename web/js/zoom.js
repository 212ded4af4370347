(function () {
  try {
    var z = parseFloat(localStorage.getItem('thZoom'));
    if (z >= 0.8 && z <= 1.6) document.documentElement.style.fontSize = (16 * z) + 'px';
  } catch (e) {}
})();
