# Every service address the app reaches, one line each:
#   vex_endpoint(<name> "<default>" "<what it is>")
# <name> is the member of the JSON file named by VEXLANE_ENDPOINTS that replaces the address at run
# time, and VEX_ENDPOINT_<NAME> the cache setting that replaces the default at build time.
# The README's endpoint table lists the same names.
vex_endpoint(api_url "https://api.vexlane.example/" "The service's client-API base address")
vex_endpoint(web_host "https://vexlane.example" "The service's web address (registration, terms, purchases)")
