#pragma once
#include <string_view>

// Files built into the program, read-only for the life of the process.
namespace th::embedded {

std::string_view mainPage();  // the web application, one HTML document
std::string_view mainPageGz(); // mainPage() gzip-compressed
std::string_view localPage(); // the local control page at /setup
std::string_view textsJS();   // the page's string tables, a script of their own (web/app/texts.js)
std::string_view textsJSGz(); // textsJS() gzip-compressed
std::string_view viewsJS();   // the page's views, a script of their own (web/app/views.js)
std::string_view viewsJSGz(); // viewsJS() gzip-compressed
std::string_view qrcodeJS();  // the QR-code generator script (MIT), unchanged
std::string_view iconPNG();   // 256 x 256
std::string_view licensesTxt();  // the embedded data sets and linked libraries with their licences

}  // namespace th::embedded
