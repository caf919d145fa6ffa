# The web tests start the stand-in vendor service.
add_dependencies(velmora_tests velmora-vendor-service)
add_dependencies(velmora_ui_tests velmora-vendor-service)
