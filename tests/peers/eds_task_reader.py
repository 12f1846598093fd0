#!/usr/bin/python3
"""Reads a task list of the Evolution Data Server the way any other libecal
application does, and prints each task as one JSON object a line:

  {"uid": ..., "summary": ..., "recurrenceId": ...,
   "due": {"value": "20261218T090000", "tzid": "Europe/Berlin", "date": false},
   "completed": "20261218T100000Z", "status": "COMPLETED",
   "alarms": [{"trigger": "-PT15M", "related": "START", "action": "DISPLAY"}]}

Missing properties are null ("due", "completed", ...) or absent parameters
null ("tzid", "related"). Tasks come sorted by uid, then recurrenceId.

Usage: eds_task_reader.py TITLE
The list is the one enabled task list with that display name; none or more
than one is an error (exit status 1, the reason on standard error). The
session bus and XDG directories come from the environment.
"""

import json
import sys

import gi

gi.require_version("ECal", "2.0")
gi.require_version("EDataServer", "1.2")
gi.require_version("ICalGLib", "3.0")
from gi.repository import ECal, EDataServer, GLib, ICalGLib  # noqa: E402

# A local source never reports "connected": no wait for it.
NO_WAIT = 0xFFFFFFFF


def first_property(component, kind):
    return component.get_first_property(kind)


def value_of(component, kind):
    prop = first_property(component, kind)
    return prop.get_value_as_string() if prop is not None else None


def parameter_of(prop, name):
    return prop.get_parameter_as_string(name) if prop is not None else None


def due_of(component):
    prop = first_property(component, ICalGLib.PropertyKind.DUE_PROPERTY)
    if prop is None:
        return None
    value = prop.get_value_as_string()
    return {
        "value": value,
        "tzid": parameter_of(prop, "TZID"),
        "date": len(value) == 8,
    }


def alarms_of(component):
    alarms = []
    kind = ICalGLib.ComponentKind.VALARM_COMPONENT
    alarm = component.get_first_component(kind)
    while alarm is not None:
        trigger = first_property(alarm, ICalGLib.PropertyKind.TRIGGER_PROPERTY)
        alarms.append({
            "trigger": trigger.get_value_as_string() if trigger is not None else None,
            "related": parameter_of(trigger, "RELATED"),
            "action": value_of(alarm, ICalGLib.PropertyKind.ACTION_PROPERTY),
        })
        alarm = component.get_next_component(kind)
    return alarms


def task_of(component):
    return {
        "uid": component.get_uid(),
        "summary": component.get_summary(),
        "recurrenceId": value_of(component, ICalGLib.PropertyKind.RECURRENCEID_PROPERTY),
        "due": due_of(component),
        "completed": value_of(component, ICalGLib.PropertyKind.COMPLETED_PROPERTY),
        "status": value_of(component, ICalGLib.PropertyKind.STATUS_PROPERTY),
        "alarms": alarms_of(component),
    }


def main(argv):
    if len(argv) != 2:
        print("usage: eds_task_reader.py TITLE", file=sys.stderr)
        return 2
    title = argv[1]
    try:
        registry = EDataServer.SourceRegistry.new_sync(None)
        sources = [
            source
            for source in registry.list_enabled(EDataServer.SOURCE_EXTENSION_TASK_LIST)
            if source.get_display_name() == title
        ]
        if len(sources) != 1:
            print("%d enabled task lists are titled %r" % (len(sources), title), file=sys.stderr)
            return 1
        client = ECal.Client.connect_sync(sources[0], ECal.ClientSourceType.TASKS, NO_WAIT, None)
        found, components = client.get_object_list_sync("#t", None)
        if not found:
            print("the task list %r could not be read" % title, file=sys.stderr)
            return 1
    except GLib.Error as error:
        print("Evolution Data Server: %s" % error.message, file=sys.stderr)
        return 1
    tasks = [task_of(c) for c in components if c.isa() == ICalGLib.ComponentKind.VTODO_COMPONENT]
    tasks.sort(key=lambda t: (t["uid"] or "", t["recurrenceId"] or ""))
    for task in tasks:
        print(json.dumps(task, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
