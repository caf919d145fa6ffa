/* Sends WM_DELETE_WINDOW to a window, as a window manager's close button does.
   Usage: velmora-x11-close WINDOW-ID
          velmora-x11-close --prepare

   --prepare creates the window-manager atoms on a bare X server. A program that
   looks them up only if they exist (as JUCE does) would otherwise never match a
   close request sent after it started. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf (stderr, "usage: %s WINDOW-ID\n", argv[0]);
        return 2;
    }

    Display* display = XOpenDisplay (NULL);

    if (display == NULL)
    {
        fprintf (stderr, "cannot open the display\n");
        return 1;
    }

    if (strcmp (argv[1], "--prepare") == 0)
    {
        const char* names[] = { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING",
                                "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_NAME", "_NET_WM_PID", "UTF8_STRING" };
        for (size_t i = 0; i < sizeof (names) / sizeof (names[0]); ++i)
            XInternAtom (display, names[i], False);

        XSync (display, False);
        XCloseDisplay (display);
        return 0;
    }

    Window window = (Window) strtoul (argv[1], NULL, 0);
    XEvent event;
    memset (&event, 0, sizeof (event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;

    XSendEvent (display, window, False, NoEventMask, &event);
    XSync (display, False);
    XCloseDisplay (display);
    return 0;
}
